#pragma once

// Secrets taken out of texts that leave the process (reports, bug bundles,
// the result envelope and the log stream). The rule fails closed: it does
// not list the forms a secret may take, it takes everything after a secret's
// name, so a form nobody thought of still goes.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlmr {

// What stands where a secret was.
inline constexpr std::string_view kRedactedText = "REDACTED";

// A text with no secret left in it:
// - every "scheme://" address loses its user name and password; an http(s)
//   address also loses its fragment, its query values (but those of "v",
//   "list" and "t", and a plain value, of up to 16 characters or words
//   joined by "_", "-", "+" or an "x" between numbers and of no token's
//   shape, under a name that names no secret nor a one-time "code":
//   "?api_key=REDACTED&format=json&shot=sh010_v003_comp") and, for a chat
//   hook ("hook" in its host or path), its path; one that does not parse
//   keeps only "scheme://"; a stream address
//   (rtmp, rtmps, srt, rist) keeps its application, not the stream key
//   after it nor its query values (but "mode" and "latency");
// - once a secret name appears, followed by "=" or ":" (also URL-encoded
//   or full-width, "%3D", "："), its value goes up to the line's end (in a
//   URL query, up to the next "&", "#", quote or blank); a name that ends
//   its line takes the next line's first word (the whole line when that
//   word is a key, "value: x"), a YAML "|" or ">" the indented lines under
//   it, a value ending in "\" the next line too, and a value that opens
//   "{" or "[" without closing it on its line every line inside it up to
//   its close ('"db_password": {' … "}", which stays).
//   A secret name is a name whose last word is a secret word, in any of
//   the program's languages, letter case or width ("accessToken",
//   "DB_PASS", "비밀번호", "パスワード", "密码", "ＴＯＫＥＮ"), glued, quoted,
//   URL-encoded, plural ("APP_KEYS", not a count: "max_tokens") or with a
//   number after it ("password2"), or any name of words (split at "_",
//   "-", "." and a lower-case letter before a capital) holding a strong
//   secret word, or a weak one after a qualifier, anywhere
//   ("DB_PASSWORD_MAIN", "OPENAI_API_KEY_TEAM", "secret_id"), unless every
//   word after it only says something about it (kAboutSecretWords:
//   "PASSWORD_FILE", "password_min_length", "TOKEN_COUNT", and "TOKEN_URL"
//   whose value is an address); a label of such words before its
//   separator ("Password min length: 12") keeps its value too;
// - inside a run of Han, Kana or Hangul written without blanks, each strong
//   secret word (a Latin one too, which the run's script ends: "password是",
//   "PWは"; a weak key word a qualifier is glued before: "APIキー",
//   "シークレットキー", "API키"), then any run of particles and linking
//   words (是, 设置为, 改成, 如下, を, も, は以下の通りです, 를, 로 … see
//   kLinkWords), CJK punctuation, brackets and quotes: the next token of
//   Latin letters, digits and symbols, up to a blank, a CJK letter or
//   punctuation or its bracket's close ("パスワードはx1です" keeps
//   "パスワードは" and "です", "密码改成x了", "密码【x】", "비밀번호를x로");
//   a number before a counter or unit ("密码为6位数字", "토큰이2개") and a
//   name or acronym before a word of the sentence ("토큰은JWT형식입니다")
//   stay; a strong word before 「」, 『』 or “” loses the text inside, and
//   one whose linking words end the name before a separator or a blank
//   takes the rest of the line as a name does ("密码如下：x"), as do a
//   separator up to six letters after it ("密码在这：x", "访问密钥ID：x")
//   and a label ending before a separator (below); a value after から, 到,
//   → or "to" goes too ("パスワードをAからBに変更"); a folder named by a
//   secret word ("/home/user/パスワード/notes.txt") and a range before a
//   counter ("8-16位", "6~20자") stay;
// - after a secret word (or a qualifier and a weak key word with one blank
//   between: "API Key", "스트림 키"), a bracketed note or a "/word" group
//   ending before a separator is a label, which stays; the value is after
//   the separator ("密码(Password)：x", "パスワード/Password: x", "API Key
//   (密钥)：x");
// - a strong secret word (password, passphrase, passcode, secret, token,
//   credential, "pw" as a whole word or a name's last ("DB_PW", "ID/PW",
//   "P/W"), and their translations, also before a Korean particle:
//   "비밀번호는") takes its value after a blank too; a weak one (key,
//   session, sid, auth, signature, cookie, pin …) only after "=" or ":",
//   unless glued behind a word that qualifies it ("api_key", "secretkey",
//   "인증키"), so "Missing key frame" and a folder "Key Art" stay, and then
//   only its value, the next word or quoted text ("mpv --sid=REDACTED
//   --aid=1"), but for a header's ("Cookie: a=1; b=2", "Authorization");
//   a count after a plural stays ("sessions: 3"), as do the shell's "$PWD",
//   "${PWD}", "$(pwd)" and "pwd" as a command; a value that is a format's
//   placeholder ("%s", "{}", "$1") takes the word after it too; a path's
//   last part ending its line ("/run/secrets/password") takes nothing from
//   the next;
// - a name field (one whose name ends in "name" or "key": "ParameterKey",
//   "OptionName") whose value is a secret name, or a path whose last part
//   is one ("/prod/db/password"), stays and makes the value field (one
//   ending in "value") after it a secret, on its line or the lines after it
//   indented as deep ("- name: DB_PASSWORD" / "  value: x", '{"Name":
//   "API_TOKEN", "Value": "x"}'), until another name field; so does a
//   browser cookie's "domain" or "httpOnly" field for its object's value
//   field, one before it in the object too; a value glued after the name
//   field's own value goes ("::set-output name=password::x");
//   "SecretString" and "SecretBinary" are secret names;
// - an XML element named by a strong word, or by its "name" attribute
//   ('<param name="password">'), loses its text up to its closing tag
//   ("<Pass encoding=…>x</Pass>"), a property list's value element after a
//   "<key>" naming a secret its text, and a line of a Netscape cookie file
//   its value field;
// - an authorization scheme word ("Bearer", "Basic" …) followed by a token
//   (no option; after "Basic", "Digest" or "Negotiate" no plain word:
//   "Basic settings" stays), a "user:password" or "user%password" given to
//   "-u", "-U" or "--user", the value of an ffmpeg-style "-key x", the
//   cookie pairs of a "--cookie 'a=1'", and each program's own password
//   option (read on the line of its command word: "sshpass -p x", "yt-dlp
//   -p x", "mysql -px", "mysql -p'x'", "login -p x" of docker, podman,
//   nerdctl…, "redis-cli -a x", "7z -px", "unrar -px", "zip -P x",
//   "openssl -k x", "mongosh -p x", "ncftpput -p x", "mosquitto_pub -P x",
//   "ssh-keygen -N x", lftp's "-u user,password") go the same way, while "docker run -p 8080:80",
//   "ssh -p 2222" and ffmpeg's "-pass 2" stay; two words with blanks between read as one name
//   ("session id: x", not a number: "session 3: x"), as do two with only
//   invisible blanks between ("pass<U+00AD>word", U+200C, U+200D, U+2060
//   too);
// - secrets known by their shape go with no name, also glued after a
//   letter of another script ("这是ghp_…"): each line of a private key
//   block ("-----BEGIN … PRIVATE KEY-----" to its end marker), a JWT
//   (unsigned too), GitHub, GitLab, Hugging Face, npm, "sk-" and Slack
//   tokens, a Google API key, an AWS key id with the rest of its line, and
//   the published formats of SendGrid, PyPI, GitLab's other tokens,
//   DigitalOcean, Telegram and Discord bots, Mailchimp, Square and Twilio,
//   each in its whole form (prefix, alphabet, length and parts).
// A blank is any of `inline_blank_size`'s: every Unicode space separator,
// a vertical tab, a form feed, NEL, U+2028, U+2029 and the invisible
// U+200B, U+200C, U+200D, U+2060, U+00AD, U+FEFF. Every other byte stays,
// and a line that is exactly one of the program's own texts
// (`is_program_text`), or whose tail after a log's prefix (a time stamp, a
// level, a bracketed tag) is, keeps whatever the text's own words would
// take; what the line before carries onto it still goes. The cost is
// linear in the text, however its lines are made.
//
// `kept_paths` are the paths the run was given as its own inputs and
// outputs: a secret name with its separator inside one of them ("/clips/
// key=1/a.mp4") is part of the path, which stays whole.
std::string redact_secrets(std::string_view text, std::span<const std::string> kept_paths = {});

// What the end of one line means for the next, when a text comes line by
// line (a tool's log): a name that ended the line, an open YAML block or a
// line continued with "\" or a private key still open, and a "value" field
// still to come.
struct SecretCarry {
  enum class Kind { kNone, kNextWord, kBlock, kContinuation, kPrivateKey, kNested };
  Kind kind = Kind::kNone;
  std::size_t indent = 0;  // kBlock: the indent of the name's line
  std::size_t depth = 0;   // kNested: the brackets of a secret's value still open
  // A "name" or "key" field named a secret: the "value" field that follows
  // on a line indented at least `field_column` is one too.
  bool value_field = false;
  std::size_t field_column = 0;
  // The object is a browser's cookie: each "value" field in it is one.
  bool cookie_object = false;
};

// `redact_secrets` of the next line of a text that comes line by line:
// `carry` holds what the lines before left and becomes what this one leaves.
std::string redact_secret_line(std::string_view line, SecretCarry& carry,
                               std::span<const std::string> kept_paths = {});

// A log redacted line by line, each line with what the lines before it
// carried, that remembers its last lines as they came. A failed tool's
// error quotes its last lines, whose first may hold a secret only a line
// before names (a YAML block's line, a private key's body): a text that
// ends with the log's last lines has them redacted as the log had them.
class RedactedLogTail {
 public:
  // How one line is redacted, with what the lines before it carried.
  using LineRedaction = std::function<std::string(std::string_view, SecretCarry&)>;
  // Enough for the lines a tool's error quotes.
  static constexpr std::size_t kLines = 256;
  static constexpr std::size_t kBytes = 1 << 20;

  explicit RedactedLogTail(LineRedaction redact_line = {});

  // The next line of the log, redacted.
  std::string line(std::string_view raw);
  // `text` with the lines of the log it ends with redacted as the log had
  // them and what comes before them through `redact`; all of it through
  // `redact` when its last line is none of the log's.
  std::string redact_quoting(std::string_view text,
                             const std::function<std::string(std::string)>& redact) const;

 private:
  struct Line {
    std::string raw;
    SecretCarry before;  // what the lines before it carried
  };
  LineRedaction redact_line_;
  mutable std::mutex mutex_;
  SecretCarry carry_;
  std::vector<Line> ring_;  // the last lines, oldest at `first_`
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// An argument list as a report stores it: each argument through
// `redact_secrets` (the text after an option's "--name=" as a text of its
// own, unless the name names a secret or credentials), and the argument
// after a lone secret option, strong or weak ("--password", "-token",
// "--key") becomes "REDACTED" unless it is a "--" option itself, as does a
// "user:password" after "-u" or "--user".
std::vector<std::string> redact_arguments(const std::vector<std::string>& arguments,
                                          std::span<const std::string> kept_paths = {});

// A JSON value as a report stores it: every text through `redact_secrets`,
// and "REDACTED" for the whole value (text, number, object or array) of a
// member named by a secret name ("password", "apiKey", "SecretString"), of
// a "value" member beside a "name" or "key" member naming a secret
// ('{"Name": "/prod/db/password", "Value": x}') and of a browser cookie's
// "value" (beside "domain" or "httpOnly"). A name member naming a secret
// stays, as does a count under a plural ("sessions": 3).
nlohmann::json redact_json_values(const nlohmann::json& value);

}  // namespace vlmr
