#pragma once

// Secrets in the forms users and tools write them, and lines that only look
// like them. One table for the redaction's own test and for the runs of the
// built program (report texts, a failed tool's standard error, bug bundles),
// kept by family so a bench can count each.

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace vlmr::testing {

// What every secret form holds (or a piece of it), none of which may be
// left: "s3kr1t", and for tokens written in hexadecimal digits alone a
// hexadecimal mark.
inline constexpr std::array<std::string_view, 2> kSecretMarks = {"s3kr1t", "c0ffee5ec7e7"};

inline bool holds_secret_mark(std::string_view text) {
  return std::any_of(kSecretMarks.begin(), kSecretMarks.end(), [&](std::string_view mark) {
    return text.find(mark) != std::string_view::npos;
  });
}

// The forms of the earlier rounds.
inline constexpr auto kEarlierSecretForms = std::to_array<const char*>({
    // Names, headers and schemes.
    "HTTP_AUTHORIZATION=Bearer s3kr1t",
    "Authorization=Basic s3kr1t",
    "Authorization : Bearer s3kr1t",
    "Authorization:\n  Bearer s3kr1t",
    "retrying with Bearer s3kr1t upstream",
    "GET https://a.example/login?next=%2Fcb%3Fpassword%3Ds3kr1t%26n%3D1",
    "GET /cb?next=x%3Ftoken%3Ds3kr1t%26page%3D2",
    "\"api-key\" = \"s3kr1t\"",
    "token: |\n  s3kr1t\n  s3kr1t-2\nnext: 1",
    "password=\ns3kr1t",
    "\"password\":\n  \"s3kr1t\"",
    "tool --password \\\n  s3kr1t",
    "SSHPASS=s3kr1t",
    "AccessToken=s3kr1t",
    "[tool @ 0x1] cookie: sid=s3kr1t",
    "machine h login me password s3kr1t",
    // Config names: rclone's, a number behind the word, a glued key.
    "pass = s3kr1t",
    "password2 = s3kr1t",
    "secretkey=s3kr1t",
    "accesskey=s3kr1t",
    "privatekey=s3kr1t",
    // The program's other languages, in any width, with their separators.
    "비밀번호: s3kr1t",
    "암호=s3kr1t",
    "토큰 s3kr1t",
    "패스워드: s3kr1t",
    "비밀 번호: s3kr1t",
    "비밀번호는 s3kr1t 입니다",
    "비밀번호：s3kr1t",
    "API 키: s3kr1t",
    "PIN 번호: s3kr1t",
    "session id: s3kr1t",
    "비번 s3kr1t",
    "인증키=s3kr1t",
    "パスワード: s3kr1t",
    "トークン：s3kr1t",
    "密码: s3kr1t",
    "密碼: s3kr1t",
    "密钥: s3kr1t",
    "令牌: s3kr1t",
    "口令=s3kr1t",
    "ＰａｓｓＷｏｒｄ＝s3kr1t",
    // Tools' options.
    "mysql -u root -ps3kr1t db",
    "sshpass -p s3kr1t ssh host",
    "smbclient //h/share -U user%s3kr1t",
    "ffmpeg -cryptokey s3kr1t -i a.mp4",
    "ffmpeg -activation_bytes s3kr1t -i a.aax",
    "ffmpeg -key s3kr1t -i crypto:a.ts",
    "ffmpeg -cookies 'sid=s3kr1t; id=s3kr1t' -i https://a.example/v.m3u8",
    "yt-dlp -u me -p s3kr1t https://a.example/v",
    "curl --oauth2-bearer s3kr1t https://a.example/x",
    "curl --cookie 'sid=s3kr1t; id=s3kr1t' https://a.example/x",
    // Addresses: chat hooks and stream keys.
    "post https://hooks.slack.com/services/T0/B0/s3kr1t done",
    "post https://discord.com/api/webhooks/1/s3kr1t done",
    "post https://api.telegram.org/bot1:s3kr1t/sendMessage",
    "publish rtmp://live.example/live2/s3kr1t now",
    "publish rtmps://live.example:443/app/s3kr1t?x=1",
    "publish rtmp://h/x?k%3Ds3kr1t",
    "send srt://h:9000?streamid=s3kr1t&mode=caller",
    "send rist://h:5000?secret=s3kr1t",
    // Secrets known by their shape alone.
    "-----BEGIN PRIVATE KEY-----\nMIIEvs3kr1tAB\ns3kr1tCDEF==\n-----END PRIVATE KEY-----",
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEs3kr1t\n-----END OPENSSH PRIVATE "
    "KEY-----",
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.s3kr1tSig",
    "ghp_s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "github_pat_11AAAAAAA0s3kr1tBBBBBBBBBBBBBB",
    "sk-proj-s3kr1tAAAAAAAAAAAAAAAA",
    "xoxb-1234-5678-s3kr1tAAAA",
    "AKIAIOSFODNN7EXAMPLE s3kr1t/K7MDENG/bPxRfiCYEXAMPLEKEY",
    "glpat-s3kr1tAAAAAAAAAAAAAAAA",
    "AIzaSyDs3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "hf_s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "npm_s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    // A secret named by one field and given by the next: Kubernetes env
    // lists, name/value objects, .NET settings.
    "- name: DB_PASSWORD\n  value: s3kr1t",
    "env:\n  - name: SESSION_COOKIE\n    value: \"s3kr1t\"",
    "{\"name\": \"password\", \"value\": \"s3kr1t\"}",
    "{\"Name\": \"API_TOKEN\", \"Value\": \"s3kr1t\"}",
    "{\n  \"Key\": \"password\",\n  \"Value\": \"s3kr1t\"\n}",
    "<add key=\"DbPassword\" value=\"s3kr1t\" />",
    "{\"Value\": \"s3kr1t\", \"Key\": \"password\"}",
    "<password>\n  s3kr1t\n</password>",
    "DB_PASSWORD_TEST_V2_OLD_NEW=s3kr1t",
    // "PW", as Korean and Japanese users write it.
    "ID: me / PW: s3kr1t",
    "pw: s3kr1t",
    "ID/PW: me/s3kr1t",
    "P/W: s3kr1t",
    "DB_PW=s3kr1t",
    "WIFI_PW: s3kr1t",
    // A secret word followed by the words that tell which one, or plural.
    "SECRET_KEY_BASE=s3kr1t",
    "API_KEY_PROD=s3kr1t",
    "DB_PASSWORD_V2=s3kr1t",
    "APP_KEYS=s3kr1t,s3kr1t",
    "access_tokens: s3kr1t",
    // Other programs' password options.
    "docker login -u me -p s3kr1t registry.example",
    "podman login -ps3kr1t quay.io",
    "nerdctl login --username me -p s3kr1t",
    "redis-cli -h h -a s3kr1t ping",
    "redis-cli --pass s3kr1t ping",
    "7z a -ps3kr1t out.7z in",
    "7za x -ps3kr1t a.7z",
    "zip -P s3kr1t a.zip b",
    "unzip -P s3kr1t a.zip",
    "unrar x -ps3kr1t a.rar",
    "openssl enc -aes-256-cbc -k s3kr1t -in a",
    "openssl enc -aes-256-cbc -pass pass:s3kr1t -in a",
    // A cookie file's lines and XML elements.
    ".example.com\tTRUE\t/\tTRUE\t1735689600\tSID\ts3kr1t",
    "#HttpOnly_.example.com\tTRUE\t/\tFALSE\t0\tsession\ts3kr1t",
    "<Pass encoding=\"base64\">s3kr1t</Pass>",
    "<password>s3kr1t</password>",
    "  <token>s3kr1t</token>",
    // Every kind of blank between a name and its value.
    "password\u00A0: s3kr1t",
    "비밀번호\u202F: s3kr1t",
    "token\u2003s3kr1t",
    "api_key\u200B=s3kr1t",
    "secret\uFEFF:\u00A0s3kr1t",
    "pass\u00ADword: s3kr1t",
    "Authorization:\u3000Bearer s3kr1t",
    // More words.
    "passcode: s3kr1t",
    "秘钥: s3kr1t",
    "パスコード: s3kr1t",
    "PIN code: s3kr1t",
    "인증 번호: s3kr1t",
    "PHPSESSID=s3kr1t",
    "sid=s3kr1t",
    "推流码: s3kr1t",
    "串流金钥: s3kr1t",
    // Chinese, Japanese and Korean written without blanks.
    "パスワードはs3kr1tです",
    "密码是s3kr1t",
    "我的密码是s3kr1t",
    "wifi密码是s3kr1t",
    "密碼是s3kr1t",
    "비밀번호는s3kr1t",
    "パスワード「s3kr1t」",
    "密码为s3kr1t，请保存",
    "토큰은s3kr1t입니다",
    "パスワードは「s3kr1t」です",
    "令牌“s3kr1t”",
    "秘密鍵はs3kr1tです",
    // Parameter lists and nested values.
    "[\n  {\n    \"ParameterKey\": \"DBPassword\",\n    \"ParameterValue\": \"s3kr1t\"\n  }\n]",
    "{\n  \"Name\": \"/prod/db/password\",\n  \"Type\": \"SecureString\",\n  \"Value\": "
    "\"s3kr1t\"\n}",
    "\"db_password\": {\n  \"sensitive\": true,\n  \"type\": \"string\",\n  \"value\": "
    "\"s3kr1t\"\n}",
    "{\"SecretString\": \"s3kr1t\"}",
    "{\"SecretBinary\": \"s3kr1t\"}",
    "[\n  {\n    \"domain\": \".google.com\",\n    \"name\": \"__Secure-3PSID\",\n    "
    "\"value\": \"s3kr1t\"\n  }\n]",
    "{\"OptionName\": \"api_token\", \"OptionValue\": \"s3kr1t\"}",
    // A quoted password glued to its option, and lftp's credentials.
    "mysql -u root -p\"s3kr1t\" db",
    "7z a -p\"s3kr1t\" out.7z",
    "mysql -p's3kr1t' db",
    "lftp -u me,s3kr1t sftp://h.example",
    // An element named by its attribute, a property list's key, a secret
    // word first in a name.
    "<param name=\"password\">s3kr1t</param>",
    "<key>Password</key><string>s3kr1t</string>",
    "<key>Password</key>\n<string>s3kr1t</string>",
    "TOKEN_GITHUB=s3kr1t",
    "PASSWORD_DB=s3kr1t",
    "PASSWORD_FILE_CONTENT=s3kr1t",
    // More programs and words.
    "mongosh -u me -p s3kr1t",
    "ncftpput -u me -p s3kr1t h /r f",
    "mosquitto_pub -h h -P s3kr1t -t t",
    "ssh-keygen -N \"s3kr1t\" -f k",
    "私钥: s3kr1t",
    "權杖: s3kr1t",
    "認証コード: s3kr1t",
    "인증코드: s3kr1t",
    "验证码: s3kr1t",
    "OTP: s3kr1t",
    // More separators.
    "password\v: s3kr1t",
    "token\fs3kr1t",
    "password\u0085s3kr1t",
    "token\u2028s3kr1t",
    "secret\u2029: s3kr1t",
    "api_key\u2060=s3kr1t",
    "pass\u200Cword: s3kr1t",
    "pass\u200Dword: s3kr1t",
    // Linking words, particles, punctuation and brackets between a word
    // and its value inside a run of Han, Kana or Hangul.
    "密码设置为s3kr1t",
    "初始密码设置为s3kr1t",
    "密码改成s3kr1t了",
    "密码就是s3kr1t",
    "密码如下：s3kr1t",
    "密码如下:s3kr1t",
    "密碼設為s3kr1t",
    "授权码是s3kr1t",
    "密码【s3kr1t】",
    "密码（s3kr1t）",
    "密码是\"s3kr1t\"",
    "密码是's3kr1t'",
    "パスワードをs3kr1tに変更しました",
    "パスワードもs3kr1tです",
    "パスワードは以下の通りです：s3kr1t",
    "パスワードは、s3kr1tです",
    "パスワード【s3kr1t】",
    "パスワードは\"s3kr1t\"です",
    "비밀번호를s3kr1t로 바꿨어요",
    "비밀번호는 다음과 같습니다: s3kr1t",
    // A Latin secret word glued to the run, and key words a qualifier
    // glued before makes strong.
    "password是s3kr1t",
    "passwordはs3kr1tです",
    "password는s3kr1t",
    "PWはs3kr1tです",
    "パスはs3kr1tです",
    "APIキーはs3kr1tです",
    "シークレットキーはs3kr1t",
    "アクセスキーはs3kr1t",
    "ストリームキーはs3kr1t",
    "API키는s3kr1t",
    "访问密钥是s3kr1t",
    // A name field carrying its own value, and a secret among a query's
    // plain values.
    "::set-output name=password::s3kr1t",
    "::set-output name=token::s3kr1t",
    "name=password,value=s3kr1t",
    "GET https://api.example.com/v1/x?api_key=s3kr1t&format=json&page=2",
});

// The lines of the earlier rounds that a report needs whole.
inline constexpr auto kEarlierKeptLines = std::to_array<const char*>({
    "password_policy=strict",
    "token_count: 12",
    "max_tokens=5",
    "-pass 2",
    "pass=2",
    "-passlogfile x.log",
    "keyint=48",
    "-force_key_frames",
    "tokenizer",
    "keyframes",
    "passthrough",
    "monkey=banana",
    "2-pass",
    "Missing key frame while searching for timestamp",
    "Use --cookies-from-browser or --cookies for the authentication",
    "Signature extraction failed: Some formats may be missing",
    "-auth_type basic -i http://h.example/x.mp4 -c:v libx264 out.mp4",
    "cannot open /media/Key Art/Session 2/clip.mp4",
    "pwm_level=3 pwr: on",
    "docker run -p 8080:80 image",
    "ssh -p 2222 host",
    "x264 --pass 2 --bitrate 900",
    "Opened Basic settings and chose ProRes",
    "<key>CFBundleName</key> <string>Clip</string>",
    "docker run --rm -v $PWD:/work -w /work image",
    "cd $(pwd)/out && ls ${PWD}",
    "sessions: 3",
    "tokens: 12",
    "PASSWORD_MIN_LENGTH=12",
    "token_type: bearer",
    "secretName: db-secret",
    "パスワードは間違っています",
    "密码错误，请重试",
    "암호화 설정을 확인하세요",
    // The program's own texts and their translations.
    "앱 시작 확인 토큰이 없습니다.",
    "2026-01-01 12:00:00 [ERROR] 앱 시작 확인 토큰이 없습니다.",
    "2026-01-01T12:00:00Z ERROR: The app start confirmation token is missing.",
    "The app start confirmation token is missing.",
    "アプリ起動確認のトークンがありません。",
    "경로·인증정보를 가린 보고서 내용을 전송 전에 확인하세요.",
    "Review the report with paths and credentials hidden before sending",
    // Counts, units and words of the sentence after a secret word, a
    // numbered session, a query of plain values.
    "密码为6位数字",
    "验证码是4位数字",
    "비밀번호는8자 이상이어야 합니다",
    "인증번호는6자리입니다",
    "토큰이2개 남았습니다",
    "토큰은JWT형식입니다",
    "トークンはOpenAIのAPIで使います",
    "ファイルパスはout.mp4です",
    "session 3: export all shots to /out",
    "GET https://api.example.com/v1/x?format=json&page=2",
});

// A secret word anywhere inside a name, unless only words about it follow;
// a qualifier and a weak key word with one blank between.
inline constexpr auto kNameWordForms = std::to_array<const char*>({
    "export DB_PASSWORD_MAIN=s3kr1t",
    "docker run -e POSTGRES_PASSWORD_APP=s3kr1t image",
    "GIT_TOKEN_READONLY: s3kr1t",
    "set DEADLINE_SECRET_SHARED=s3kr1t",
    "MYSQL_ROOT_PASSWORD_INIT=s3kr1t",
    "AWS_SESSION_TOKEN_ENCODED=s3kr1t",
    "OPENAI_API_KEY_TEAM=s3kr1t",
    "VAULT_TOKEN_RENEWABLE=s3kr1t",
    "SMTP_PASSWORD_B64=s3kr1t",
    "my_password_secure = \"s3kr1t\"",
    "secret_id=s3kr1t",
    "db_password_prod=s3kr1t",
    "REDIS_PASSWORD_1=s3kr1t",
    "passwordForFarm=s3kr1t",
    "TOKEN_URL=s3kr1t",
    "Password hint text: s3kr1t",
    "你的API Key是s3kr1t",
    "API Key为s3kr1t",
    "Stream Key是s3kr1t",
    "API 키는 s3kr1t",
    "스트림 키는 s3kr1t",
    "개인 키는 s3kr1t",
    "액세스 키는 s3kr1t",
    "暗号化キーはs3kr1t",
});
inline constexpr auto kNameWordKept = std::to_array<const char*>({
    "PASSWORD_FILE=/run/secrets/db",
    "password_min_length=12",
    "SECRET_NAME=prod-db",
    "TOKEN_COUNT=400",
    "ssh_key_path=/home/me/.ssh/id_ed25519",
    "render_key_frames=12",
    "max_tokens=4096",
    "TOKEN_URL=https://auth.example.com/oauth/token",
    "PASSWORD_FILE_V2=/run/secrets/db2",
    "token_enabled=true",
    "Password min length: 12",
    "Token count: 400",
});

// Known token shapes glued after Han, Kana or Hangul.
inline constexpr auto kGluedTokenForms = std::to_array<const char*>({
    "这是ghp_s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "请用ghp_s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAA登录",
    "これがghp_s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "用这个sk-proj-s3kr1tAAAAAAAAAAAAAAAA",
    "你的API Key是sk-proj-s3kr1tAAAAAAAAAAAAAAAA",
    "的xoxb-1234-5678-s3kr1tAAAA",
    "这是AKIAIOSFODNN7EXAMPLE s3kr1t/K7MDENG/bPxRfiCYEXAMPLEKEY",
    "이거hf_s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAAA예요",
    "キーはglpat-s3kr1tAAAAAAAAAAAAAAAA",
});
inline constexpr auto kGluedTokenKept = std::to_array<const char*>({
    "请用h264_nvenc编码",
    "これはffmpegのログです",
});

// Services' tokens in their published formats, with no name before them;
// tool output that only looks like them stays.
inline constexpr auto kServiceTokenForms = std::to_array<const char*>({
    "SG.s3kr1tAAAAAAAAAAAAAAAA.s3kr1tBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB",
    "pypi-AgEIcHlwaS5vcmcs3kr1tCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC",
    "glptt-s3kr1t0123456789abcdef0123456789abcd",
    "glimt-s3kr1tAAAAAAAAAAAAAAAAAAA",
    "glagent-s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "gloas-s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "GR1348941s3kr1tAAAAAAAAAAAAAA",
    "dop_v1_c0ffee5ec7e70123456789abcdef0123456789abcdef0123456789abcdef0123",
    "doo_v1_c0ffee5ec7e70123456789abcdef0123456789abcdef0123456789abcdef0123",
    "dor_v1_c0ffee5ec7e70123456789abcdef0123456789abcdef0123456789abcdef0123",
    "123456789:AAs3kr1tDDDDDDDDDDDDDDDDDDDDDDDDDDD",
    "MTA4OTM4NzY1NDMyMTA5ODc2NQ.GaBcDe.s3kr1tEEEEEEEEEEEEEEEEEEEEEEEEE",
    "c0ffee5ec7e70123456789abcdef0123-us12",
    "sq0csp-s3kr1tFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "sq0atp-s3kr1tGGGGGGGGGGGGGGGG",
    "SKc0ffee5ec7e70123456789abcdef0123",
    "eyJhbGciOiJub25lIn0.eyJs3kr1tAAAAAAAAAA.",
    "eyJhbGciOiJub25lIn0.eyJs3kr1tAAAAAAAAAA",
});
inline constexpr auto kServiceTokenKept = std::to_array<const char*>({
    "frame= 1200 fps= 48 q=28.0 size=    2048kB time=00:00:48.00 bitrate= 349.5kbits/s speed=1.92x",
    "Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709), 1920x1080, 25 "
    "fps",
    "[libx264 @ 0x55d5c0a1e2c0] using cpu capabilities: MMX2 SSE2Fast SSSE3 SSE4.2 AVX",
    "[hevc @ 0x7f3c2a004c00] PPS id out of range: 0",
    "Duration: 00:01:30.04, start: 0.000000, bitrate: 9731 kb/s",
    "md5=0123456789abcdef0123456789abcdef",
    "SHA256 (clip.mov) = e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "timecode 01:00:00:00 frame 86400",
    "write /out/shot_3f2a9c1e-7b4d-4e8a-9f0c-1d2e3f4a5b6c_v001.exr",
    "tbr=25 SKIP_FRAMES=0123456789abcdef0123456789abcdef",
});

// A label, a bracketed note or words between a secret word and its
// separator; a second value; a format's placeholder.
inline constexpr auto kLabelForms = std::to_array<const char*>({
    "密码(Password)：s3kr1t",
    "密码/Password：s3kr1t",
    "パスワード/Password: s3kr1t",
    "비밀번호(Password): s3kr1t",
    "密码（区分大小写）：s3kr1t",
    "パスワード（半角英数）：s3kr1t",
    "비밀번호(필수): s3kr1t",
    "API Key (密钥)：s3kr1t",
    "Password (required): s3kr1t",
    "访问密钥ID：AKIAIOSFODNN7EXAMPLE s3kr1t",
    "访问密钥ID：s3kr1t",
    "密码在这：s3kr1t",
    "密码我发你了：s3kr1t",
    "パスワードですが、s3kr1t",
    "パスワード変更後：s3kr1t",
    "パスワードをold1からs3kr1tに変更",
    "密码是old1到s3kr1t",
    "pass是s3kr1t",
    "printf 'password=%s\\n' s3kr1t >> $GITHUB_OUTPUT",
    "echo \"key=%s\" s3kr1t",
});

// Share and one-time codes.
inline constexpr auto kShareCodeForms = std::to_array<const char*>({
    "链接: https://pan.example.com/s/1abc 提取码: s3kr1t",
    "提取码：s3kr1t",
    "访问码是s3kr1t",
    "动态码：s3kr1t",
    "激活码s3kr1t",
    "直播码: s3kr1t",
    "確認コード：s3kr1t",
    "確認番号はs3kr1tです",
});

// Paths, counts and query values that stay; a query's random or secret
// values that go.
inline constexpr auto kPathQueryForms = std::to_array<const char*>({
    "GET https://review.example.com/r?shot=sh010&sig=s3kr1t",
    "GET https://a.example/cb?state=s3kr1tQw2Er5Ty7Ui0",
    "GET https://a.example/cb?code=s3kr1t&lang=en",
    "GET https://a.example/x?ref=ghp_s3kr1tAAAAAAAAAAAAAAAAAAAAAAAAAAA",
});
inline constexpr auto kPathQueryKept = std::to_array<const char*>({
    "/home/user/パスワード/notes.txt",
    "/home/user/비밀번호/notes.txt",
    "/home/user/密钥/notes.txt",
    "/home/user/密码/notes.txt",
    "密码长度8-16位",
    "密码为8-16位",
    "비밀번호는 6~20자",
    "비밀번호는6~20자입니다",
    "GET https://review.example.com/review?shot=sh010&frame=1001",
    "GET https://review.example.com/r?shot=sh010_v003_comp&resolution=1920x1080&q=ffmpeg+h264",
    "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
});

inline constexpr std::array<const char*, 0> kNone{};

template <std::size_t... N>
constexpr auto joined(const std::array<const char*, N>&... tables) {
  std::array<const char*, (N + ...)> out{};
  std::size_t at = 0;
  ((std::copy(tables.begin(), tables.end(), out.begin() + at), at += N), ...);
  return out;
}

// Each holds a secret mark, and none may be left.
inline constexpr auto kSecretForms =
    joined(kEarlierSecretForms, kNameWordForms, kGluedTokenForms, kServiceTokenForms, kLabelForms,
           kShareCodeForms, kPathQueryForms);
// Lines a report needs whole: words with a secret word inside them but not
// last, a weak secret word before a blank, tools' ordinary messages. One
// line each, without quotes, so every face shows each as it is.
inline constexpr auto kKeptLines =
    joined(kEarlierKeptLines, kNameWordKept, kGluedTokenKept, kServiceTokenKept, kPathQueryKept);

struct FormFamily {
  const char* name;
  std::span<const char* const> secrets;
  std::span<const char* const> kept;
};
inline constexpr FormFamily kFormFamilies[] = {
    {"earlier rounds", kEarlierSecretForms, kEarlierKeptLines},
    {"secret word inside a name", kNameWordForms, kNameWordKept},
    {"token glued to CJK", kGluedTokenForms, kGluedTokenKept},
    {"service token formats", kServiceTokenForms, kServiceTokenKept},
    {"labels and words before a separator", kLabelForms, kNone},
    {"share and one-time codes", kShareCodeForms, kNone},
    {"paths, counts, query values", kPathQueryForms, kPathQueryKept},
};

}  // namespace vlmr::testing
