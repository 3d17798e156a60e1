#pragma once

// The words secret names are made of, in every script the program speaks,
// and how a word is compared with a table.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace vlmr::redaction {

// Strong secret words: a name ending in one takes its value after any
// separator, a blank too ("--password x", "토큰 x"). They count as a name's
// last word ("access_token") or glued at its end ("PGPASSWORD").
inline constexpr std::array<std::string_view, 11> kStrongWords = {
    "password", "passwd",     "passphrase",  "passcode",  "secret", "secrets",
    "token",    "credential", "credentials", "sessionid", "sessid"};
// The short forms that count only as a whole word, never glued at the end
// of a longer one ("pwm", "cwd" stay).
inline constexpr std::array<std::string_view, 3> kStrongWordsWhole = {"pwd", "pw", "otp"};
// The same in the other languages the program speaks, and their usual
// short and loan forms; written without word breaks, so any name ending
// in one is a secret name.
inline constexpr std::array<std::string_view, 59> kStrongWordsGlued = {
    "비밀번호", "암호", "토큰", "패스워드", "비번", "비밀", "시크릿", "자격증명", "인증정보",
    "인증번호", "パスワード", "トークン", "暗証番号", "秘密", "シークレット", "認証情報",
    "パスコード", "密码", "密碼", "口令", "令牌", "密钥", "密鑰", "秘钥", "秘鑰", "凭据", "憑據",
    "凭证", "憑證", "暗码", "暗碼", "パスフレーズ", "推流码", "推流碼", "金钥", "金鑰", "私钥",
    "私鑰", "权杖", "權杖", "認証コード", "인증코드", "验证码", "驗證碼", "秘密鍵", "授权码",
    "授權碼",
    // Share and one-time codes: a cloud drive link's, an access, a dynamic,
    // an activation, a live stream's, a confirmation code.
    "提取码", "提取碼", "访问码", "訪問碼", "动态码", "動態碼", "激活码", "激活碼", "直播码",
    "直播碼", "確認コード", "確認番号"};
// Short forms that are a strong word inside a run of Han, Kana or Hangul
// only where no letter of their own script touches them ("パスはx", not
// "ファイルパス" nor "パスタ").
inline constexpr std::array<std::string_view, 1> kStrongWordsGluedWhole = {"パス"};
// Weak words: a name ending in one is a secret name only before "=" or
// ":" ("key: x", "Cookie: x"); before a blank it is an ordinary word
// ("Missing key frame", "Key Art").
inline constexpr std::array<std::string_view, 12> kWeakWords = {
    "key",    "session", "auth", "authorization", "sig",       "basic",
    "cookie", "cookies", "pin",  "pincode",       "signature", "sid"};
inline constexpr std::array<std::string_view, 23> kWeakWordsGlued = {
    "키",   "세션",       "인증",     "서명",   "쿠키",    "キー",  "鍵",   "键",
    "鑰",   "セッション", "会话",     "會話",   "認証",    "认证",  "認證", "署名",
    "签名", "簽名",       "クッキー", "핀번호", "pin번호", "pin码", "pin碼"};
// Words that make a weak word after them a strong name ("api_key",
// "secretkey", "accesskey", "인증키", "秘密鍵").
inline constexpr std::array<std::string_view, 37> kQualifierWords = {
    "api",    "access",  "private", "secret",  "client",  "crypto",   "decryption", "encryption",
    "stream", "session", "master",  "license", "signing", "auth",     "app",        "consumer",
    "pass",   "인증",    "비밀",    "암호",    "개인",    "액세스",   "접근",       "認証",
    "秘密",   "暗号",    "私",      "访问",    "訪問",    "アクセス", "秘",         "ストリーム",
    "스트림", "串流",    "推流",    "暗号化",  "암호화"};
// Words after a secret word that only tell which one it is: the stage,
// the age, the version or the encoding ("SECRET_KEY_BASE", "API_KEY_PROD",
// "DB_PASSWORD_V2"). A version's number is gone before they are read.
inline constexpr std::array<std::string_view, 30> kTrailingQualifiers = {
    "base",    "prod",   "production", "dev",       "development", "test",    "testing", "stage",
    "staging", "live",   "local",      "old",       "new",         "current", "prev",    "previous",
    "next",    "backup", "primary",    "secondary", "default",     "tmp",     "temp",    "alt",
    "v",       "b64",    "base64",     "hex",       "hash",        "value"};
// Words before a plural that make it a count ("max_tokens", "num_keys").
inline constexpr std::array<std::string_view, 6> kCountWords = {"max", "min",   "num",
                                                                "n",   "total", "count"};
// Particles that follow a word ("비밀번호는 x 입니다", "パスワードは x").
inline constexpr std::array<std::string_view, 20> kParticles = {
    "으로", "이란", "은", "는", "이", "가", "을", "를", "도", "로",
    "만",   "란",   "의", "は", "が", "を", "も", "是", "为", "為"};
// Names that hold a secret though none of their words says so (ffmpeg's
// key for Audible files).
inline constexpr std::array<std::string_view, 3> kSecretNames = {"activation_bytes", "secretstring",
                                                                 "secretbinary"};
// What may stand between a strong secret word and its value inside a run
// of Han, Kana or Hangul: particles, copulas and short linking verbs, any
// number of them in a row ("密码设置为x", "パスワードは以下の通りです：x",
// "비밀번호를x로"). One row each; a word that starts like a longer one is
// matched as the longer.
inline constexpr std::array<std::string_view, 77> kLinkWords = {
    // Chinese.
    "是",        // is
    "为",        // is, as
    "為",        // is, as
    "就是",      // is just
    "也是",      // is also
    "都是",      // are all
    "还是",      // is still
    "還是",      // is still
    "即",        // namely
    "设置为",    // set to
    "設置為",    // set to
    "设置成",    // set to
    "設置成",    // set to
    "设为",      // set to
    "設為",      // set to
    "设成",      // set to
    "設成",      // set to
    "设定为",    // set to
    "設定為",    // set to
    "改为",      // changed to
    "改為",      // changed to
    "改成",      // changed to
    "更改为",    // changed to
    "更改為",    // changed to
    "修改为",    // changed to
    "修改為",    // changed to
    "重置为",    // reset to
    "重置為",    // reset to
    "变为",      // became
    "變為",      // became
    "变成",      // became
    "變成",      // became
    "换成",      // switched to
    "換成",      // switched to
    "如下",      // as follows
    "如下所示",  // as shown below
    "已",        // already
    "已经",      // already
    "已經",      // already
    "现在是",    // is now
    "了",        // (done: "改成了")
    "現在是",    // is now
    // Japanese.
    "は",                  // (topic)
    "が",                  // (subject)
    "を",                  // (object)
    "も",                  // also
    "とは",                // as for
    "には",                // for
    "では",                // in
    "って",                // (topic, spoken)
    "は以下の通りです",    // is as follows
    "は以下のとおりです",  // is as follows
    "は次の通りです",      // is as follows
    "は次のとおりです",    // is as follows
    "は以下です",          // is below
    "以下の通りです",      // as follows
    "以下の通り",          // as follows
    "以下のとおり",        // as follows
    "次の通り",            // as follows
    "こちら",              // here
    "ですが",              // is, but
    "ですけど",            // is, but
    // Korean.
    "는",        // (topic)
    "은",        // (topic)
    "이",        // (subject)
    "가",        // (subject)
    "를",        // (object)
    "을",        // (object)
    "로",        // to, as
    "으로",      // to, as
    "도",        // also
    "는요",      // (topic, polite)
    "은요",      // (topic, polite)
    "이란",      // as for
    "다음과",    // as follows
    "아래와",    // as below
    "같습니다",  // is like
};
// Counters and units: a number glued before one is a count, no secret
// ("密码为6位数字", "비밀번호는8자 이상", "토큰이2개").
inline constexpr std::array<std::string_view, 40> kUnitWords = {
    "位",   "桁",   "자리", "자",   "개",   "個",     "个",     "字", "文字", "字符",
    "글자", "문자", "次",   "回",   "分",   "秒",     "초",     "분", "天",   "日",
    "일",   "時間", "小时", "小時", "시간", "バイト", "바이트", "つ", "件",   "건",
    "人",   "名",   "명",   "行",   "줄",   "枚",     "장",     "週", "주",   "ヶ月"};
// Words that may follow a value glued, ending its clause: copulas,
// particles, sentence ends ("パスワードはx1です", "密码改成x了",
// "비밀번호를x로"). A word of letters alone followed by anything else is a
// word of the sentence ("토큰은JWT형식입니다", "トークンはOpenAIのAPIで").
inline constexpr std::array<std::string_view, 34> kValueEndWords = {
    "了",     "的",     "吧",   "啊",   "呀", "哦",   "喔", "呢",   "吗",   "嗎",    "哈", "啦",
    "です",   "でした", "だ",   "に",   "へ", "で",   "と", "を",   "から", "まで",  "ね", "よ",
    "입니다", "이에요", "예요", "이야", "야", "이다", "로", "으로", "라고", "이라고"};
// Weak words whose value is a header's: all of it, parts and scheme words
// ("Cookie: a=1; b=2", "Authorization: Basic x").
inline constexpr std::array<std::string_view, 6> kHeaderWords = {
    "authorization", "cookie", "cookies", "auth", "쿠키", "クッキー"};
// The words after a secret word that say something about the secret, not
// hold it: a name whose secret word is followed only by these names none
// ("PASSWORD_FILE", "password_min_length", "SECRET_NAME", "TOKEN_COUNT").
// Every other word after it, known or not, keeps the name a secret's
// ("secret_id", "DB_PASSWORD_MAIN"). One row each.
inline constexpr std::array<std::string_view, 27> kAboutSecretWords = {
    // Where it lives.
    "file",  // PASSWORD_FILE=/run/secrets/db
    "path",  // ssh_key_path
    "dir",   // secrets_dir
    "name",  // SECRET_NAME=prod-db
    "env",   // token_env=GH_TOKEN
    "var",   // password_var
    "url",   // only when the value is an address: TOKEN_URL=https://…
    // Its size or rules.
    "length",    // password_min_length
    "len",       // token_len
    "min",       // password_min
    "max",       // token_max
    "count",     // TOKEN_COUNT=400
    "size",      // key_size
    "policy",    // password_policy
    "rule",      // password_rule
    "rules",     // password_rules
    "required",  // password_required
    "strength",  // password_strength
    "hint",      // password_hint
    "prompt",    // password_prompt
    "expiry",    // token_expiry
    "expires",   // token_expires
    "ttl",       // token_ttl
    "age",       // password_max_age
    // What kind it is (an OAuth reply's "token_type": "bearer").
    "type",
    // A switch.
    "enabled",   // token_enabled
    "disabled",  // password_disabled
};
// Fields that make an object a browser's cookie: its "value" field is the
// cookie ('{"domain": ".example.com", "name": "SID", "value": "x"}').
inline constexpr std::array<std::string_view, 5> kCookieFields = {"domain", "hostonly", "httponly",
                                                                  "samesite", "expirationdate"};
// Authorization schemes: the word after one is a credential.
inline constexpr std::array<std::string_view, 5> kSchemeWords = {"bearer", "basic", "digest",
                                                                 "negotiate", "ntlm"};
// The scheme words that are also ordinary words ("Opened Basic settings"):
// the word after one is a credential only when it is not a plain word.
inline constexpr std::array<std::string_view, 3> kPlainSchemeWords = {"basic", "digest",
                                                                      "negotiate"};

// A table of words with an empty entry would match every name.
// The words of the scripts written without blanks each start with a
// character of three bytes: a run is searched for them by those.
template <std::size_t N>
constexpr bool three_byte_first(const std::array<std::string_view, N>& table) {
  return std::all_of(table.begin(), table.end(), [](std::string_view w) {
    return w.size() >= 3 && (static_cast<unsigned char>(w[0]) & 0xF0) == 0xE0;
  });
}
static_assert(three_byte_first(kStrongWordsGlued) && three_byte_first(kLinkWords));
// A run is read three bytes at a time for the words found in it.
template <std::size_t N>
constexpr bool three_bytes_long(const std::array<std::string_view, N>& table) {
  return std::all_of(table.begin(), table.end(), [](std::string_view w) { return w.size() >= 3; });
}
static_assert(three_bytes_long(kStrongWordsGluedWhole) && three_bytes_long(kWeakWordsGlued) &&
              three_bytes_long(kUnitWords) && three_bytes_long(kValueEndWords));
// The first letters of the strong words, by which a name's first word is
// looked up.
template <std::size_t N>
constexpr bool starts_in(const std::array<std::string_view, N>& table, std::string_view letters) {
  return std::all_of(table.begin(), table.end(), [&](std::string_view w) {
    return !w.empty() && letters.find(w[0]) != std::string_view::npos;
  });
}
static_assert(starts_in(kStrongWords, "ptsco") && starts_in(kStrongWordsWhole, "ptsco"));
// Names of secrets are looked up by their length.
static_assert(std::all_of(kSecretNames.begin(), kSecretNames.end(),
                          [](std::string_view w) { return w.size() >= 12 && w.size() <= 16; }));

template <std::size_t N>
constexpr bool no_empty_word(const std::array<std::string_view, N>& table) {
  return std::none_of(table.begin(), table.end(), [](std::string_view w) { return w.empty(); });
}
static_assert(no_empty_word(kStrongWords) && no_empty_word(kStrongWordsGlued) &&
              no_empty_word(kWeakWords) && no_empty_word(kWeakWordsGlued) &&
              no_empty_word(kQualifierWords) && no_empty_word(kParticles) &&
              no_empty_word(kTrailingQualifiers) && no_empty_word(kCountWords) &&
              no_empty_word(kStrongWordsWhole) && no_empty_word(kLinkWords) &&
              no_empty_word(kUnitWords) && no_empty_word(kValueEndWords) &&
              no_empty_word(kAboutSecretWords));

template <std::size_t N>
inline bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// `word` ends in `ending`; the last bytes are compared first, as most words
// differ there.
inline bool ends_in(std::string_view word, std::string_view ending) {
  return word.size() >= ending.size() && !ending.empty() && word.back() == ending.back() &&
         word.ends_with(ending);
}

template <std::size_t N>
inline bool ends_with_one(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view ending) { return ends_in(word, ending); });
}

// The words of the other scripts end in a byte over 0x7F, the others not:
// a word is compared only with the table of its kind.
inline bool ends_in_ascii(std::string_view word) {
  return !word.empty() && static_cast<unsigned char>(word.back()) < 0x80;
}

}  // namespace vlmr::redaction
