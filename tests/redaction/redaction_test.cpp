#include "redaction/redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secret_forms.h"

namespace vlmr {
namespace {

TEST(RedactSecrets, TouchesOnlyTheSecretsOfAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@updates.example.com/m.json?token=abc#frag",
       "https://updates.example.com/m.json?token=REDACTED"},
      {"https://u:p@host/x?token=abc", "https://host/x?token=REDACTED"},
      {"--update-manifest-url=https://updates.example.com/m.json?token=abc&sig",
       "--update-manifest-url=https://updates.example.com/m.json?token=REDACTED&REDACTED"},
      {"-u=http://127.0.0.1:8080/m.json#t=1", "-u=http://127.0.0.1:8080/m.json"},
      {"HTTPS://User@Updates.Example.com/M.json", "https://updates.example.com/M.json"},
      // A password holding "/" breaks the parse: only the scheme stays.
      {"https://user:pa/ss@updates.example.com/", "https://REDACTED"},
      // The public parameters of a video link stay; the words around it too.
      {"https://www.youtube.com/watch?v=AAAAAAAAAAA stalls at 50%",
       "https://www.youtube.com/watch?v=AAAAAAAAAAA stalls at 50%"},
      {"see https://www.youtube.com/watch?v=ID&list=PL1&t=30&si=tr4ck3rQw2Er5Ty7U, then 50%",
       "see https://www.youtube.com/watch?v=ID&list=PL1&t=30&si=REDACTED, then 50%"},
      // Addresses without secrets and other texts stay byte for byte.
      {"https://Updates.example.com/m.json", "https://Updates.example.com/m.json"},
      {"https://updates.example.com/m.json?", "https://updates.example.com/m.json?"},
      {"--binary-base-url=https://tools.example.com/bin",
       "--binary-base-url=https://tools.example.com/bin"},
      {"convert", "convert"},
      {"--crf=23", "--crf=23"},
      {"--input=/clips/a?b#c.mp4", "--input=/clips/a?b#c.mp4"},
      {"note=https://x.example/?q=a1b2c3d4e5f6g7h8i9", "note=https://x.example/?q=REDACTED"},
      // Only a secret's value goes from a query of plain values; a value
      // that may be a code or a signature (a one-time "code", a long mix of
      // letters and digits) goes under any name.
      {"https://api.example.com/v1/x?api_key=QQ1&format=json&page=2&q=1",
       "https://api.example.com/v1/x?api_key=REDACTED&format=json&page=2&q=1"},
      {"https://a.example/cb?code=4%2F0AX&state=Zk3x9Qw2Er5Ty7Ui0&lang=en&id=123456",
       "https://a.example/cb?code=REDACTED&state=REDACTED&lang=en&id=123456"},
      {"curl 'https://u:p@a.example/x?token=s3' now",
       "curl 'https://a.example/x?token=REDACTED' now"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_secrets(input), expected) << input;
}

TEST(RedactSecrets, RemovesEverySecretAndKeepsTheWordsAround) {
  const std::pair<const char*, const char*> cases[] = {
      // The user and password of any address.
      {"ffmpeg -i rtsp://admin:hunter2@10.0.0.5:554/live -t 5",
       "ffmpeg -i rtsp://10.0.0.5:554/live -t 5"},
      {"ftp://me:hunter2@files.example/a.mov", "ftp://files.example/a.mov"},
      {"RTMPS://key@live.example/app", "RTMPS://live.example/app"},
      {"srt://host:9000?mode=caller", "srt://host:9000?mode=caller"},
      {"ftp://me:pa/ss@files.example/a.mov", "ftp://files.example/a.mov"},
      {"'rtsp://me:pa ss@cam/live' fails", "'rtsp://cam/live' fails"},
      {"rtsp://cam/live?token=abc&ch=1", "rtsp://cam/live?token=REDACTED&ch=1"},
      // Header values, to the line's end.
      {"curl -H 'Authorization: Bearer abc.def' https://a.example/x",
       "curl -H 'Authorization: REDACTED"},
      {"curl -H \"Cookie: sid=abc; theme=dark\" -o out", "curl -H \"Cookie: REDACTED"},
      {"Authorization: Basic dXNlcjpwYXNz\nnext line", "Authorization: REDACTED\nnext line"},
      {"proxy-authorization:Digest x", "proxy-authorization:REDACTED"},
      {"-headers X-Api-Key:k3y", "-headers X-Api-Key:REDACTED"},
      // Option values, after a blank or "=", to the line's end.
      {"yt-dlp --password hunter2 --quality 720", "yt-dlp --password REDACTED"},
      {"tool --token=abc -v", "tool --token=REDACTED"},
      {"tool --api-key \"two words\" -v", "tool --api-key REDACTED"},
      {"tool --password 'it\"s' done", "tool --password REDACTED"},
      {"tool --password \"it's me\" done", "tool --password REDACTED"},
      {"ffmpeg -decryption_key 00ff -i a.mp4", "ffmpeg -decryption_key REDACTED"},
      {"yt-dlp --video-password=s3 URL", "yt-dlp --video-password=REDACTED"},
      {"run \"tool --token abc\" now", "run \"tool --token REDACTED"},
      {"tool --token --json", "tool --token REDACTED"},
      // Pairs in free text.
      {"failed with token=abc123 at 50%", "failed with token=REDACTED"},
      {"password=\"a b c\" then", "password=REDACTED"},
      {"SECRET=xyz key=k1 access_token=t1", "SECRET=REDACTED"},
      {"monkey=banana keyframe=1 pass=2", "monkey=banana keyframe=1 pass=2"},
      // A secret word followed by a blank is a name with its value.
      {"the password was wrong; key: see notes", "the password REDACTED"},
      // Words that only look alike stay.
      {"--keyframe-interval 12 --crf 23", "--keyframe-interval 12 --crf 23"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_secrets(input), expected) << input;
}

TEST(RedactSecrets, CommonSecretFormsGoAndTheWordsAroundStay) {
  const std::pair<const char*, const char*> cases[] = {
      // A user and password given to an option.
      {"curl -u admin:pw1 https://a.example/x", "curl -u REDACTED"},
      {"curl --user 'admin:p w' -o out", "curl --user REDACTED"},
      {"curl --proxy-user=admin:pw1 -o out", "curl --proxy-user=REDACTED"},
      {"curl --user bob -o out", "curl --user bob -o out"},
      // A secret query name under any scheme.
      {"ffmpeg -i srt://h:9000?passphrase=pw1&mode=caller now",
       "ffmpeg -i srt://h:9000?passphrase=REDACTED&mode=caller now"},
      // JSON and YAML pairs, header values inside JSON, JSON quoted in JSON.
      {R"({"Authorization": "Bearer pw1", "Cookie": "sid=pw1", "ok": 1})",
       R"({"Authorization": REDACTED)"},
      {R"({"password":"p\"w1","token" : "pw1",'secret': 'pw1',"n":2})", R"({"password":REDACTED)"},
      {R"({"msg":"login {\"password\":\"p w1\"} failed"})",
       R"({"msg":"login {\"password\":REDACTED)"},
      {R"({"msg":"password: pw1 pw2","n":1} {"msg":"a\nsecret: \"p w1\"\nb"})",
       R"({"msg":"password: REDACTED)"},
      {R"({"m":"curl -H \"Cookie: sid=pw1; a=b\" -o out --password \"p w'1\" -v"})",
       R"({"m":"curl -H \"Cookie: REDACTED)"},
      {"failed (exit 1): password: pw1 pw2\n[1] [tool @ 0x1] token: pw1",
       "failed (exit 1): password: REDACTED\n[1] [tool @ 0x1] token: REDACTED"},
      {"password: pw1 pw2\n  - secret: \"p w1\" # kept\n{token: pw1, n: 2}",
       "password: REDACTED\n  - secret: REDACTED\n{token: REDACTED"},
      // Blanks around "=", camelCase and run-together names.
      {"then token = pw1 and", "then token = REDACTED"},
      {"accessToken=pw1 x\nclientSecret=pw1 x\nPGPASSWORD=pw1 x\nDB_PASS=pw1 x",
       "accessToken=REDACTED\nclientSecret=REDACTED\nPGPASSWORD=REDACTED\nDB_PASS=REDACTED"},
      {"sig=pw1\nsignature=pw1\nsession=pw1\nsessionId=pw1\nSESSIONID=pw1\npassphrase=pw1 .",
       "sig=REDACTED\nsignature=REDACTED\nsession=REDACTED\nsessionId=REDACTED\nSESSIONID="
       "REDACTED\n"
       "passphrase=REDACTED"},
      // Each of several secrets on a line or in a query.
      {"q?token=pw1&secret=pw1&n=1 Cookie: a=1\nX-Api-Key: pw1",
       "q?token=REDACTED&secret=REDACTED&n=1 Cookie: REDACTED\nX-Api-Key: REDACTED"},
      // Quotes concatenated into one shell word.
      {"tool --password 'it''s pw1' done", "tool --password REDACTED"},
      {"tool --password 'it'\\''s pw1' done", "tool --password REDACTED"},
      {"password='pw1', next", "password=REDACTED"},
      // Ordinary words stay.
      {"session_notes.mov passing pass=2 -pass 1 monkey=banana",
       "session_notes.mov passing pass=2 -pass 1 monkey=banana"},
      // A strong name before ":" takes the rest of its line, a weak one its
      // word, glued or not.
      {"the session: ended; then token: x y", "the session: REDACTED then token: REDACTED"},
      {"time 12:30: key:value", "time 12:30: key:REDACTED"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_secrets(input), expected) << input;
}

TEST(RedactSecrets, FailsClosedOnEveryFormAndKeepsOtherWords) {
  for (const char* text : testing::kSecretForms) {
    const std::string redacted = redact_secrets(text);
    EXPECT_FALSE(testing::holds_secret_mark(redacted)) << text << " -> " << redacted;
    EXPECT_NE(redacted.find("REDACTED"), std::string::npos) << text;
    // Line by line, as a tool's log comes.
    SecretCarry carry;
    std::string lines;
    for (std::size_t at = 0; at <= std::string_view(text).size();) {
      const std::size_t eol = std::min(std::string_view(text).find('\n', at), std::strlen(text));
      lines += redact_secret_line(std::string_view(text).substr(at, eol - at), carry) + "\n";
      at = eol + 1;
    }
    EXPECT_FALSE(testing::holds_secret_mark(lines)) << text << " -> " << lines;
  }
  for (const char* text : testing::kKeptLines) EXPECT_EQ(redact_secrets(text), text);
  // The words before a secret stay.
  EXPECT_EQ(redact_secrets("mysql -u root -ps3kr1t db"), "mysql -u root -pREDACTED");
  EXPECT_EQ(redact_secrets("post https://hooks.slack.com/services/T0/B0/s3kr1t done"),
            "post https://hooks.slack.com/REDACTED done");
}

// Where each pasted form's secret ends: the field, option, element or
// cookie value goes and what follows it stays.
TEST(RedactSecrets, PastedFormsLoseOnlyTheirValues) {
  const std::pair<const char*, const char*> cases[] = {
      // A "value" field after a "name" field naming a secret, up to the
      // next item; a name's next line that is a key goes whole.
      {"- name: DB_PASSWORD\n  value: hunter\n- name: HOME\n  value: /root",
       "- name: DB_PASSWORD\n  value: REDACTED\n- name: HOME\n  value: /root"},
      {"- name: SESSION_COOKIE\n  description: a\n  value: hunter\nvalue: 3",
       "- name: SESSION_COOKIE\n  description: a\n  value: REDACTED\nvalue: 3"},
      {"{\"name\": \"title\", \"value\": \"Intro\"}",
       "{\"name\": \"title\", \"value\": \"Intro\"}"},
      {"password:\n  valueFrom: x", "password:\n  REDACTED"},
      // Per program: only its own password option.
      {"docker login -u me -p hunter registry", "docker login -u me -p REDACTED"},
      {"docker run -p 8080:80 -e PW=hunter image", "docker run -p 8080:80 -e PW=REDACTED"},
      {"7z a -phunter out.7z; zip -r -P hunter a.zip", "7z a -pREDACTED"},
      {"openssl enc -k hunter -in a; ffmpeg -pass 2", "openssl enc -k REDACTED"},
      {"ffmpeg -i a -pass 2 -k 3 out", "ffmpeg -i a -pass 2 -k 3 out"},
      // Elements and cookie lines.
      {"<password>hunter</password> <user>me</user>",
       "<password>REDACTED</password> <user>me</user>"},
      {"<token>hunter", "<token>REDACTED"},
      {"<token/> <passwordPolicy>x</passwordPolicy>",
       "<token/> <passwordPolicy>x</passwordPolicy>"},
      {"h.example\tTRUE\t/\tFALSE\t0\tSID\thunter\nnext",
       "h.example\tTRUE\t/\tFALSE\t0\tSID\tREDACTED\nnext"},
      {"a\tTRUE\tb\tc\td\te\tf", "a\tTRUE\tb\tc\td\te\tf"},
      // Names with qualifiers, plurals and counts.
      {"SECRET_KEY_BASE=hunter\nmax_tokens=5\nkey_frames=3",
       "SECRET_KEY_BASE=REDACTED\nmax_tokens=5\nkey_frames=3"},
      // A scheme word that is also a word takes only a token.
      {"Basic settings\nsent Basic dXNlcjpwYXNz", "Basic settings\nsent Basic REDACTED"},
      // The program's own texts stay, but not a secret beside one or a
      // value carried onto one.
      {"앱 시작 확인 토큰이 없습니다.\n토큰이 hunter",
       "앱 시작 확인 토큰이 없습니다.\n토큰이 REDACTED"},
      {"\u00A0앱 시작 확인 토큰이 없습니다. token: hunter", "\u00A0앱 시작 확인 토큰이 REDACTED"},
      {"password:\n설정", "password:\nREDACTED"},
      // Inside a run of Han, Kana or Hangul: the value glued after a secret
      // word and its particle, up to the next letter of the run.
      {"パスワードはabc123です", "パスワードはREDACTEDです"},
      {"密码是abc123，谢谢", "密码是REDACTED，谢谢"},
      {"비밀번호는abc123입니다 다음", "비밀번호는REDACTED입니다 다음"},
      {"パスワード「abc」を入力", "パスワード「REDACTED」を入力"},
      // A name field and a path name stay; a nested value's lines go to its
      // close.
      {"{\"ParameterKey\": \"DBPassword\",\n \"ParameterValue\": \"hunter\"}",
       "{\"ParameterKey\": \"DBPassword\",\n \"ParameterValue\": REDACTED"},
      {"\"db_password\": {\n  \"sensitive\": true,\n  \"value\": \"x\"\n},\n\"region\": \"eu\"",
       "\"db_password\": {\n  REDACTED\n  REDACTED\n},\n\"region\": \"eu\""},
      // A key field's value that names nothing is still a weak value.
      {"{\"ParameterKey\": \"Environment\", \"ParameterValue\": \"prod\"}",
       "{\"ParameterKey\": REDACTED, \"ParameterValue\": \"prod\"}"},
      {"[{\"name\": \"SID\", \"value\": \"hunter\",\n  \"domain\": \".g.com\"}]",
       "[{\"name\": \"SID\", \"value\": REDACTED\n  \"domain\": \".g.com\"}]"},
      // A weak word takes its word and no more.
      {"mpv --sid=2 --aid=1 film.mkv", "mpv --sid=REDACTED --aid=1 film.mkv"},
      {"key: \"a b\" next=1", "key: REDACTED next=1"},
      {"lftp -u me,hunter sftp://h", "lftp -u REDACTED"},
      {"<param name=\"password\">hunter</param> <param name=\"q\">1</param>",
       "<param name=\"password\">REDACTED</param> <param name=\"q\">1</param>"},
      {"<key>Password</key>\n<string>hunter</string>\n<key>Name</key>\n<string>Clip</string>",
       "<key>Password</key>\n<string>REDACTED</string>\n<key>Name</key>\n<string>Clip</string>"},
      // Past linking words, punctuation and brackets: the next token, and
      // each of a run's values.
      {"初始密码设置为123456，登录后改成了abc了", "初始密码设置为REDACTED，登录后改成了abc了"},
      {"密码改成QG2了，验证码是4位数字", "密码改成REDACTED了，验证码是4位数字"},
      {"账号admin密码admin123验证码是7f3k", "账号admin密码REDACTED验证码是REDACTED"},
      {"密码是QG1验证码如下：7f3k 请查收", "密码是REDACTED验证码如下：REDACTED"},
      {"密码【QE2】和账号", "密码【REDACTED】和账号"},
      {"パスワードは\"QB4\"です", "パスワードは\"REDACTED\"です"},
      {"パスワードは、QL1です。", "パスワードは、REDACTEDです。"},
      {"パスワードをQB8に変更しました", "パスワードをREDACTEDに変更しました"},
      {"비밀번호를QJ4로 바꿨어요", "비밀번호를REDACTED로 바꿨어요"},
      // After a separator or a blank the rules of a whole name take the
      // rest of the line.
      {"密码如下：QL6 请查收", "密码如下：REDACTED"},
      {"密码设置为 QG3 请查收", "密码设置为 REDACTED"},
      // A Latin word ends at the run's script, a qualifier makes a key word
      // strong, a word of the sentence after a value stays.
      {"password是QJ9，谢谢", "password是REDACTED，谢谢"},
      {"APIキーはQC2です。トークンはOpenAIのAPIで使います",
       "APIキーはREDACTEDです。トークンはOpenAIのAPIで使います"},
      {"シークレットキーはJWTです", "シークレットキーはREDACTEDです"},
      {"ファイルパスはout.mp4です。パスはQJ7です", "ファイルパスはout.mp4です。パスはREDACTEDです"},
      // A name field carrying its own value; a numbered session.
      {"::set-output name=password::FGA1\n::set-output name=dir::/out",
       "::set-output name=password::REDACTED\n::set-output name=dir::/out"},
      {"session 3: export all shots to /out\nsession: s3",
       "session 3: export all shots to /out\nsession: REDACTED"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(redact_secrets(input), expected) << input;
    // Line by line, as a tool's log comes: the same.
    SecretCarry carry;
    std::string lines;
    for (std::string_view rest = input;;) {
      const std::size_t eol = std::min(rest.find('\n'), rest.size());
      lines += redact_secret_line(rest.substr(0, eol), carry);
      if (eol == rest.size()) break;
      lines += "\n";
      rest.remove_prefix(eol + 1);
    }
    EXPECT_EQ(lines, expected) << input;
  }
}

// A secret word anywhere in a name, a label before the separator, a token
// glued to another script: the value goes, and the name, the label and the
// words around it stay.
TEST(RedactSecrets, NamesLabelsAndGluedTokensLoseOnlyTheirValues) {
  const std::pair<const char*, const char*> cases[] = {
      // Only words about the secret after its word keep the value.
      {"DB_PASSWORD_MAIN=QM1 PASSWORD_FILE=/run/secrets/db", "DB_PASSWORD_MAIN=REDACTED"},
      {"PASSWORD_FILE=/run/secrets/db DB_PASSWORD_MAIN=QM1",
       "PASSWORD_FILE=/run/secrets/db DB_PASSWORD_MAIN=REDACTED"},
      {"secret_key_file=/k secret_key_team=QM2", "secret_key_file=/k secret_key_team=REDACTED"},
      {"TOKEN_URL=https://h.example/t TOKEN_URL=QM3",
       "TOKEN_URL=https://h.example/t TOKEN_URL=REDACTED"},
      {"Password min length: 12, token: QM4", "Password min length: 12, token: REDACTED"},
      // A path's last part ending its line takes nothing from the next.
      {"cat /run/secrets/password\nnext line", "cat /run/secrets/password\nnext line"},
      // A label stays, the value after its separator goes.
      {"密码(Password)：QL1 请查收", "密码(Password)：REDACTED"},
      {"API Key (密钥)：QL8 next", "API Key (密钥)：REDACTED next"},
      {"パスワード/Password: QL3", "パスワード/Password: REDACTED"},
      {"访问密钥ID：QL9 请保存", "访问密钥ID：REDACTED"},
      {"密码我发你了：QW2 记得改", "密码我发你了：REDACTED"},
      // A second value, and a qualifier with one blank before a key word.
      {"パスワードをQW5からQW6に変更しました", "パスワードをREDACTEDからREDACTEDに変更しました"},
      {"你的API Key是QK1，别外传", "你的API Key是REDACTED，别外传"},
      {"스트림 키는 QK4 입니다", "스트림 키는 REDACTED"},
      {"echo \"key=%s\" QP3 done", "echo \"key=REDACTED REDACTED done"},
      // Shapes glued to another script go alone; the words around stay.
      {"请用ghp_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA登录", "请用REDACTED登录"},
      {"bot 123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw1 started", "bot REDACTED started"},
      // Folders named by a secret word, counts and plain query values stay.
      {"/home/user/パスワード/notes.txt", "/home/user/パスワード/notes.txt"},
      {"密码为8-16位，비밀번호는6～20자입니다", "密码为8-16位，비밀번호는6～20자입니다"},
      {"https://r.example/r?shot=sh010_v003_comp&s=aB3dE5fG7hJ9kL1mN3pQ",
       "https://r.example/r?shot=sh010_v003_comp&s=REDACTED"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_secrets(input), expected) << input;
}

TEST(RedactSecrets, TheRunsOwnPathsStayWhole) {
  const std::vector<std::string> kept = {"/clips/key=1/a.mp4", "/out/my token dir"};
  EXPECT_EQ(redact_secrets("cannot open /clips/key=1/a.mp4: no such file", kept),
            "cannot open /clips/key=1/a.mp4: no such file");
  EXPECT_EQ(redact_secrets("wrote /out/my token dir/frame.1001.png", kept),
            "wrote /out/my token dir/frame.1001.png");
  // A secret beside a kept path still goes, and so does one that only
  // repeats a kept path's name.
  EXPECT_EQ(redact_secrets("/clips/key=1/a.mp4 token=s3kr1t", kept),
            "/clips/key=1/a.mp4 token=REDACTED");
  EXPECT_EQ(redact_secrets("key=s3kr1t", std::vector<std::string>{"key"}), "key=REDACTED");
  // A path whose parts read as a name field and its own value.
  EXPECT_EQ(redact_secrets("/w/./key=1/../key=1/a.mov",
                           std::vector<std::string>{"./key=1/../key=1/a.mov"}),
            "/w/./key=1/../key=1/a.mov");
  // An address given as an input still loses its secrets.
  EXPECT_EQ(redact_secrets("https://u:p@h.example/a?token=s3",
                           std::vector<std::string>{"https://u:p@h.example/a?token=s3"}),
            "https://h.example/a?token=REDACTED");
}

// A JSON value as a report stores it: secret members go whole, name
// members naming a secret and counts stay, texts are redacted as texts.
TEST(RedactJsonValues, SecretMembersGoWholeAndNamesStay) {
  using Json = nlohmann::json;
  const std::pair<Json, Json> cases[] = {
      {{{"password", "x"}, {"crf", 18}}, {{"password", "REDACTED"}, {"crf", 18}}},
      {{{"db_password", {{"sensitive", true}, {"value", "x"}}}}, {{"db_password", "REDACTED"}}},
      {{{"Name", "/prod/db/password"}, {"Value", "x"}},
       {{"Name", "/prod/db/password"}, {"Value", "REDACTED"}}},
      {{{"ParameterKey", "DBPassword"}, {"ParameterValue", "x"}},
       {{"ParameterKey", "DBPassword"}, {"ParameterValue", "REDACTED"}}},
      {Json::array({{{"name", "NID"}, {"value", "x"}, {"domain", ".g.com"}}}),
       Json::array({{{"name", "NID"}, {"value", "REDACTED"}, {"domain", ".g.com"}}})},
      {{{"name", "title"}, {"value", "Intro"}}, {{"name", "title"}, {"value", "Intro"}}},
      {{{"sessions", 3}, {"pass", 2}, {"SecretString", "x"}},
       {{"sessions", 3}, {"pass", 2}, {"SecretString", "REDACTED"}}},
      // A secret word anywhere in a member's name, unless only words about
      // it follow; an address under a url name keeps all but its secrets.
      {{{"db_password_main", "x"}, {"password_file", "/run/s"}, {"token_count", 4}},
       {{"db_password_main", "REDACTED"}, {"password_file", "/run/s"}, {"token_count", 4}}},
      {{{"token_url", "https://u:p@h.example/t"}, {"token_url_v2", "x"}},
       {{"token_url", "https://h.example/t"}, {"token_url_v2", "REDACTED"}}},
      {{{"logs", "ok\ntoken=x y"}, {"list", {"password: x", 1}}},
       {{"logs", "ok\ntoken=REDACTED"}, {"list", {"password: REDACTED", 1}}}},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(redact_json_values(input), expected) << input.dump();
}

// A tool's error quoting the log's last lines, the first of them a secret
// only the line before names: those lines as the log had them.
TEST(RedactedLogTail, AnErrorQuotingTheLastLinesRedactsThemAsTheLogDid) {
  RedactedLogTail log;
  for (const char* line : {"start", "token: |", "  s3kr1t-1", "  s3kr1t-2", "next: 1"})
    (void)log.line(line);
  const std::pair<const char*, const char*> cases[] = {
      {"ffmpeg failed (exit 1):   s3kr1t-1\n  s3kr1t-2\nnext: 1",
       "ffmpeg failed (exit 1):   REDACTED\n  REDACTED\nnext: 1"},
      {"  s3kr1t-2\nnext: 1", "  REDACTED\nnext: 1"},
      // A text that quotes none of them is read alone.
      {"password: x\nother", "password: REDACTED\nother"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(log.redact_quoting(text, [](std::string t) { return redact_secrets(t); }), expected)
        << text;
}

TEST(RedactArguments, TheValueAfterALoneSecretOption) {
  EXPECT_EQ(redact_arguments({"download", "-password", "hunter2", "--token", "--json", "--key", "k",
                              "--note", "token=abc"}),
            (std::vector<std::string>{"download", "-password", "REDACTED", "--token", "--json",
                                      "--key", "REDACTED", "--note", "token=REDACTED"}));
  // A secret's value given by a format: the next argument is the value.
  EXPECT_EQ(redact_arguments({"printf", "password=%s\\n", "pw1", "token={}", "pw2", "n=%s", "3"}),
            (std::vector<std::string>{"printf", "password=REDACTED", "REDACTED", "token=REDACTED",
                                      "REDACTED", "n=%s", "3"}));
  EXPECT_EQ(
      redact_arguments({"-u", "admin:pw1", "--user", "bob", "--note=password: pw1"}),
      (std::vector<std::string>{"-u", "REDACTED", "--user", "bob", "--note=password: REDACTED"}));
}

// The text after an option's "--name=" is read as a text of its own; an
// option named for a secret or credentials keeps its value's rule.
TEST(RedactArguments, AnOptionsTextIsReadAsATextOfItsOwn) {
  EXPECT_EQ(
      redact_arguments({"--logs=- name: DB_PASSWORD\n  value: FAR1\n- name: HOME",
                        "--cmd=token: x y", "--password=pw1", "--user=admin:pw1", "--pass=pw1",
                        "-u=admin:pw1", "--crf=23"}),
      (std::vector<std::string>{"--logs=- name: DB_PASSWORD\n  value: REDACTED\n- name: HOME",
                                "--cmd=token: REDACTED", "--password=REDACTED", "--user=REDACTED",
                                "--pass=REDACTED", "-u=REDACTED", "--crf=23"}));
}

}  // namespace
}  // namespace vlmr
