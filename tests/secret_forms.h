#pragma once

// Secrets in the forms users and tools write them, and lines that only look
// like them. One table for the redaction's own test and for the runs of the
// built program (report texts, a failed tool's standard error, bug bundles).

namespace vlmr::testing {

// Each holds "s3kr1t" (or a piece of it), and none may be left.
inline constexpr const char* kSecretForms[] = {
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
};

// Lines a report needs whole: words with a secret word inside them but not
// last, a weak secret word before a blank, tools' ordinary messages.
inline constexpr const char* kKeptLines[] = {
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
};

}  // namespace vlmr::testing
