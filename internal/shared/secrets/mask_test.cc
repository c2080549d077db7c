#include <gtest/gtest.h>

#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/secrets/secrets.h"
#include "internal/shared/testutil/testutil.h"

namespace secrets {
namespace {

struct Case {
  std::string in, want;
};

TEST(MaskTest, Forms) {
  const Case cases[] = {
      // A token in a remote URL's query string, as git prints it.
      {"fatal: unable to access "
       "'http://127.0.0.1:1/r.git?private_token=glpat-abcdefghijklmnopqrst/': Failed",
       "fatal: unable to access 'http://127.0.0.1:1/r.git?private_token=••••': Failed"},
      {"https://h/x?a=1&access_token=abc.def&b=2", "https://h/x?a=1&access_token=••••&b=2"},
      {"https://b.s3/x?X-Amz-Signature=0a1b2c&X-Amz-Date=1",
       "https://b.s3/x?X-Amz-Signature=••••&X-Amz-Date=1"},
      {"/v1?api_key=K1+z/w==#top", "/v1?api_key=••••#top"},
      {"/blob?sig=xyz&key=k-1&secret=s&password=p",
       "/blob?sig=••••&key=••••&secret=••••&password=••••"},
      {"/list?sort=name&page=2", "/list?sort=name&page=2"},
      // The user-info ends at the last "@" before the host, whatever it holds.
      {"DATABASE_URL=postgres://u:p@ss-secret@db.example/app",
       "DATABASE_URL=postgres://u:••••@db.example/app"},
      {"redis://:pa#ss-secret@cache:6379/0", "redis://:••••@cache:6379/0"},
      {"mysql://root:p%40ss%23w0rd@db:3306/x", "mysql://root:••••@db:3306/x"},
      {"connect 'amqp://guest:g?u@st@mq/vh' now", "connect 'amqp://guest:••••@mq/vh' now"},
      // In http(s) URLs the user is often the token, and git prints the tail
      // of a password with "@" as the user.
      {"https://x-token-0123456789@github.com/o/r.git", "https://••••@github.com/o/r.git"},
      {"'http://ss-secret@127.0.0.1:1/r.git/'", "'http://••••@127.0.0.1:1/r.git/'"},
      {"https://u:pw@h/a https://v:qw@k/b", "https://••••@h/a https://••••@k/b"},
      // Users of other schemes, paths and ports stay.
      {"ssh://git@github.com/o/r.git", "ssh://git@github.com/o/r.git"},
      {"postgres://u@db/app and postgres://db:5432/app",
       "postgres://u@db/app and postgres://db:5432/app"},
      {"https://registry.npmjs.org/@types/node", "https://registry.npmjs.org/@types/node"},
      {"mail me@example.com about http://host/x", "mail me@example.com about http://host/x"},
      // A connection string without a scheme: its password, up to the last
      // "@" before the host and the "/" after it.
      {"DSN=app:pa:ss@tcp(127.0.0.1:3306)/shop", "DSN=app:••••@tcp(127.0.0.1:3306)/shop"},
      {"connect admin:hunter22@db.internal:5432/prod", "connect admin:••••@db.internal:5432/prod"},
      {R"({"dsn": "u:p@ss@localhost/db"})", R"({"dsn": "u:••••@localhost/db"})"},
      // E-mail addresses, scp targets and a user without a password stay.
      {"mailto:joe@example.com and joe:x@example.com",
       "mailto:joe@example.com and joe:x@example.com"},
      {"git@github.com:o/r.git user@host:/tmp/x u@db/app",
       "git@github.com:o/r.git user@host:/tmp/x u@db/app"},
      // Credentials in headers, in the base64 alphabet too.
      {"Bearer ab+cdefghijklmnopqrs", "••••"},
      {"Authorization: Bearer abcdefgh12345", "Authorization: ••••"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: ••••"},
      {"authorization=token 0123456789abcdef", "authorization=••••"},
      {"Proxy-Authorization: basic YWxhZGRpbjpvcGVu", "Proxy-Authorization: ••••"},
      {"-H 'Authorization: Bearer eyJhbGciOi.J9eyJzdWIi.SflKxwRJ_adQssw5c' x",
       "-H 'Authorization: ••••' x"},
      {"Bearer abc1234", "Bearer abc1234"},
      // Prefixed keys.
      {"use sk-abcdefgh now", "use •••• now"},
      {"ghp_abcdefghijklmnop and AKIAABCDEFGHIJKLMNOP", "•••• and ••••"},
      {"xoxb-1234567890-abc glpat-abcdefghijklmnopqrst", "•••• ••••"},
      {"Bearer ghp_abcdefghijklmnopqrst", "Bearer ••••"},
      // Prose stays as it is.
      {"basic authentication is supported", "basic authentication is supported"},
      {"the bearer of the token: limit is 4096", "the bearer of the token: limit is 4096"},
      {"password reset link sent; API_KEY=abc123", "password reset link sent; API_KEY=abc123"},
      {"risk-assessment and keyboard=qwerty", "risk-assessment and keyboard=qwerty"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string got = Mask(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(Mask(got), got) << "masked twice: " << c.in;
  }
}

// Every prefixed key form, alone, glued to text around it, and on a line
// with the others: each is masked whole, and words that only look alike
// stay.
TEST(MaskTest, TokenForms) {
  const std::string hf = "hf_AbCdEfGhIjKlMnOpQrStUvWxYz01234567";
  const std::string pat =
      "github_pat_11ABCDEFG0123456789abc_"
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVW";
  const Case cases[] = {
      {"sk-abcdefghijkl", "••••"},
      {"ghp_abcdefghijklmnopqrst", "••••"},
      {"gho_abcdefghijklmnopqrst", "••••"},
      {"AKIAABCDEFGHIJKLMNOP", "••••"},
      {"xoxb-1234567890-abc", "••••"},
      {"glpat-abcdefghijklmnopqrst", "••••"},
      {hf, "••••"},
      {pat, "••••"},
      {"HUGGINGFACE_TOKEN=" + hf + "\n", "HUGGINGFACE_TOKEN=••••\n"},
      {"-e HF_TOKEN=" + hf + " -p 80", "-e HF_TOKEN=•••• -p 80"},
      {"GH_TOKEN='" + pat + "'", "GH_TOKEN='••••'"},
      {"https://" + pat + "@github.com/o/r.git", "https://••••@github.com/o/r.git"},
      {"login " + hf + ", " + pat + ", sk-abcdefghijkl, ghp_abcdefghijklmnopqrst",
       "login ••••, ••••, ••••, ••••"},
      // Too short, or glued to a word: not a token.
      {"hf_hub_download and hf_transfer", "hf_hub_download and hf_transfer"},
      {"hf_short123", "hf_short123"},
      {"github_pat_short", "github_pat_short"},
      {"xhf_AbCdEfGhIjKlMnOpQrStUvWxYz", "xhf_AbCdEfGhIjKlMnOpQrStUvWxYz"},
  };
  for (const auto& c : cases) {
    std::string got = Mask(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(Mask(got), got) << "masked twice: " << c.in;
  }
  EXPECT_EQ(Find("token " + hf), std::vector<std::string>{hf});
  EXPECT_EQ(Find(pat), std::vector<std::string>{pat});
}

TEST(MaskTest, NamedValuesOnlyWhenAsked) {
  const Case cases[] = {
      {"DB_PASSWORD = hunter2 rest", "DB_PASSWORD = •••• rest"},
      {"API_KEY=abc123", "API_KEY= ••••"},
      {"-e DB_PASSWORD=•••• -e X=1", "-e DB_PASSWORD=•••• -e X=1"},
      {"token: sk-abcdefghijk", "token: ••••"},
      {"keyboard=qwerty", "keyboard=qwerty"},
      {"BASIC_AUTH=dXNlcjpwYXNz NPM_AUTH=abc OTP_SEED=JBSWY3DP",
       "BASIC_AUTH= •••• NPM_AUTH= •••• OTP_SEED= ••••"},
      {R"({"jwt": "eyJhbGci.eyJzdWIi.c2ln", "password_salt": "x1", "author": "bob"})",
       R"({"jwt": "••••", "password_salt": "••••", "author": "bob"})"},
      {"AUTH_URL=https://h/login RANDOM_SEED=42", "AUTH_URL=https://h/login RANDOM_SEED=42"},
      // JSON and YAML members keep their quotes; what is between them goes,
      // blanks and escaped quotes included.
      {R"({"password": "hunter2 x", "user": "bob"})", R"({"password": "••••", "user": "bob"})"},
      {R"({"api_key":"a\"b","n":1})", R"({"api_key":"••••","n":1})"},
      {R"(  "clientSecret" : "s3cr3t",)", R"(  "clientSecret" : "••••",)"},
      {"db:\n  password: 'p w'\n", "db:\n  password: '••••'\n"},
      {R"(DB_PASSWORD="hunter2")", R"(DB_PASSWORD="••••")"},
      {"'secret_key' => 'xyz123',", "'secret_key' => '••••',"},
      {R"({"password": ""})", R"({"password": ""})"},
      {R"({"password": "••••"})", R"({"password": "••••"})"},
      {R"({"keys": ["a"], "monkeys": 3})", R"({"keys": ["a"], "monkeys": 3})"},
      // A value an earlier form masked stays as that form left it.
      {"fatal: 'http://h/r.git?private_token=glpat-abcdefghijklmnopqrst/': not found",
       "fatal: 'http://h/r.git?private_token=••••': not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mask(c.in, {}, {.named_values = true}), c.want) << c.in;
    EXPECT_EQ(Mask(c.want, {}, {.named_values = true}), c.want) << c.want;
  }
  EXPECT_EQ(Mask("API_KEY=abc123"), "API_KEY=abc123");
}

// Names that hold secrets, by the one rule.
const char* const kSecretNames[] = {"API_KEY",
                                    "apiKey",
                                    "APIKEY",
                                    "token",
                                    "GH_TOKEN",
                                    "X-Auth-Token",
                                    "MY_SECRET_X",
                                    "clientSecret",
                                    "DB_PASSWORD",
                                    "db.password",
                                    "PASSWD",
                                    "DB_PASS",
                                    "MYPASS",
                                    "PASS",
                                    "DB_PWD",
                                    "dbPwd",
                                    "PRIVATE_PEM",
                                    "privateKey",
                                    "SESSION_ID",
                                    "sessionId",
                                    "sess_id",
                                    "JSESSIONID",
                                    "PHPSESSID",
                                    "AWS_ACCESS_KEY_ID",
                                    "SECRET_KEY_BASE",
                                    "API_KEYS",
                                    "GOOGLE_APPLICATION_CREDENTIALS",
                                    "MONKEY_COUNT",
                                    "GPG_PASSPHRASE",
                                    "gpgPassphrase",
                                    "SSH_KEY_PASSPHRASES",
                                    "passphrase",
                                    "PHONE_PASSCODE",
                                    "BASIC_AUTH",
                                    "NPM_AUTH",
                                    "_auth",
                                    "basicAuth",
                                    "JWT",
                                    "ACCESS_JWT",
                                    "PASSWORD_SALT",
                                    "salt",
                                    "WEBHOOK_SIG",
                                    "OTP_SEED",
                                    "totpSeed",
                                    "\xc5\xbf"
                                    "ecret",  // U+017F upper-cases to "S"
                                    "DB_CREDS",
                                    "awsCreds",
                                    "creds",
                                    "AWS_CRED",
                                    "DB_PW",
                                    "ADMIN_PW",
                                    "dbPw",
                                    "pw",
                                    "SESSION_COOKIE",
                                    "sessionCookie",
                                    "AUTH_COOKIES",
                                    "cookie"};

// The one rule of which names hold secrets, for variables and fields alike.
TEST(MaskTest, SecretNames) {
  for (const char* yes : kSecretNames) {
    EXPECT_TRUE(IsSecretName(yes)) << yes;
  }
  for (const char* no : {"",
                         "key",
                         " KEY ",
                         "keys",
                         "PATH",
                         "PWD",
                         "OLDPWD",
                         "PORT",
                         "DEBUG",
                         "keyboard",
                         "KEYCLOAK_URL",
                         "monkeys",
                         "max_tokens",
                         "TOKENIZERS_PARALLELISM",
                         "SESSION",
                         "session_timeout",
                         "user_id",
                         "text",
                         "greeting",
                         "PASSENGER_COUNT",
                         "AUTH_URL",
                         "AUTHOR",
                         "auth_method",
                         "OAUTH_CLIENT_ID",
                         "JWT_ISSUER",
                         "SALT_ROUNDS",
                         "SIGNAL",
                         "RANDOM_SEED",
                         "SEED",
                         "PHRASE",
                         "SACRED_TEXT",
                         "CREDIT_LIMIT",
                         "PWM_CHANNEL",
                         "COOKIE_NAME",
                         "cookieDomain",
                         "cookieFile"}) {
    EXPECT_FALSE(IsSecretName(no)) << no;
  }
}

// Every name the rule takes is found where its value stands: as NAME=value,
// as a JSON member and as a query parameter, whatever its case.
TEST(MaskTest, EveryNameTheRuleTakesHasItsValueMasked) {
  for (const char* name : kSecretNames) {
    for (const std::string& n : {std::string(name), core::ToUpperASCII(name)}) {
      const std::string value = "v4lue-of-" + std::to_string(n.size()) + "-x";
      for (const std::string& text : {n + "=" + value, "{\"" + n + "\": \"" + value + "\"}",
                                      "https://h.example/p?" + n + "=" + value}) {
        if (!IsSecretName(n)) continue;
        std::string got = Mask(text, {}, {.named_values = true});
        EXPECT_EQ(got.find(value), std::string::npos) << text << " -> " << got;
      }
    }
  }
}

// Named values are masked by the name rule, and the text keeps its shape: a
// JSON member's bare value ends where the member does and stays JSON,
// literals are no secrets, and harmless members stay as they are.
TEST(MaskTest, NamedValuesKeepTheTextsShape) {
  const Case cases[] = {
      {R"({"key": "greeting", "secret": true, "text": "hello"})",
       R"({"key": "greeting", "secret": true, "text": "hello"})"},
      {R"({"secret": 12345, "token":"abc", "n": null})",
       R"({"secret": "••••", "token":"••••", "n": null})"},
      {R"({"password":4242,"x":1})", R"({"password":"••••","x":1})"},
      {R"({"private": false, "apiKey": nil, "session": {"id": 1}, "keys": [1, 2]})",
       R"({"private": false, "apiKey": nil, "session": {"id": 1}, "keys": [1, 2]})"},
      {R"(['token': abc123, 'n': 1])", R"(['token': "••••", 'n': 1])"},
      {"DB_PASS=hunter2 MYPASS=pw2 SESSION_ID=s-1 PWD=/home/u",
       "DB_PASS= •••• MYPASS= •••• SESSION_ID= •••• PWD=/home/u"},
      {"sessionId: abc\nmax_tokens: 4096\nsecret: yes-it-is\n",
       "sessionId: ••••\nmax_tokens: 4096\nsecret: ••••\n"},
      {"?session_id=abc&db_pass=x&page=2", "?session_id=••••&db_pass=••••&page=2"},
      // An empty value is left empty: the next line is not its value.
      {"args: \ntoken=\ncwd=ws\nAPI_KEY:\n  region: eu\nPASS = \nnext",
       "args: \ntoken=\ncwd=ws\nAPI_KEY:\n  region: eu\nPASS = \nnext"},
  };
  for (const auto& c : cases) {
    std::string got = MaskOutput(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(MaskOutput(got), got) << "masked twice: " << c.in;
  }
}

TEST(MaskTest, Values) {
  struct ValueCase {
    std::vector<std::string> values;
    std::string in, want;
  } cases[] = {
      // Too short to be a secret: never masked, so "p" leaves other words whole.
      {{"p", "ab", "abc"},
       "podman run -d --name zorvak-app-2 abc",
       "podman run -d --name zorvak-app-2 abc"},
      {{"p", "p@ss-secret"},
       "podman run -d --name zorvak-app-2 -e DATABASE_URL=postgres://u:p@ss-secret@db.example/app",
       "podman run -d --name zorvak-app-2 -e DATABASE_URL=postgres://u:••••@db.example/app"},
      // Under 8 bytes: only where the value stands whole.
      {{"pass"}, "password passport pass p@pass: pass.", "password passport •••• p@••••: ••••."},
      {{"test"}, "run_test ok test", "run_test ok ••••"},
      {{" abcd "}, "key abc and abcd abcd", "key abc and •••• ••••"},
      // 8 bytes and more: wherever it appears.
      {{"hunter22"}, "xhunter22y pass%3Dhunter22", "x••••y pass%3D••••"},
      // A value that holds another is masked whole.
      {{"secret", "secret-long-value"}, "secret-long-value and secret", "•••• and ••••"},
      {{"••••", "  "}, "•••• stays", "•••• stays"},
      // A value that starts a longer token is masked to the token's end.
      {{"sk-abcdefghijklmnopqrstuv"}, "got sk-abcdefghijklmnopqrstuvwx ok", "got •••• ok"},
      {{"tok12345"}, "tok12345-extra.part+x/y==, tok12345. (tok12345)", "••••, ••••. (••••)"},
      {{"hunter22"}, "pw=hunter22xyz&next=1", "pw=••••&next=1"},
      {{"abcd"}, "abcd-efgh abcdefgh", "•••• abcdefgh"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask(c.in, c.values), c.want) << c.in;
  EXPECT_EQ(MaskValues("sk-abcdefgh pass", std::vector<std::string>{"pass"}), "sk-abcdefgh ••••");
}

TEST(MaskTest, Find) {
  EXPECT_EQ(Find("postgres://u:p@ss-secret@db/app"), std::vector<std::string>{"p@ss-secret"});
  EXPECT_EQ(Find("Bearer abcdefghij and ?token=t1"),
            (std::vector<std::string>{"t1", "abcdefghij"}));
  EXPECT_EQ(Find("API_KEY=v1"), std::vector<std::string>{});
  EXPECT_EQ(Find("API_KEY=v1", {.named_values = true}), std::vector<std::string>{"v1"});
  EXPECT_EQ(Find("postgres://u:••••@db/app https://h/x"), std::vector<std::string>{});
}

// Another text in place of the bullets: the forms and the values use it,
// and a text masked with it stays as it is when masked again.
TEST(MaskTest, OtherMaskText) {
  const Options redacted{.named_values = true, .mask = "[REDACTED]"};
  const Case cases[] = {
      {"use sk-abcdefgh now", "use [REDACTED] now"},
      {"https://u:pw@h/a?token=t1", "https://[REDACTED]@h/a?token=[REDACTED]"},
      {"Authorization: Bearer abcdefgh12345", "Authorization: [REDACTED]"},
      {"API_KEY=abc123 and hunter22", "API_KEY= [REDACTED] and [REDACTED]"},
      {R"({"password": "p w"})", R"({"password": "[REDACTED]"})"},
  };
  for (const auto& c : cases) {
    std::string got = Mask(c.in, std::vector<std::string>{"hunter22"}, redacted);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(Mask(got, std::vector<std::string>{"hunter22"}, redacted), got) << c.in;
  }
}

// A value the program holds is masked by every Mask from then on, also
// where its caller gives no values; too short a value is not held.
TEST(MaskTest, HeldValues) {
  const std::string key = "held-key-0123456789abcdef";
  EXPECT_EQ(Mask("401: bad key " + key), "401: bad key " + key);
  Hold("  " + key + "\n");
  Hold(key);
  Hold("shortie");  // 7 bytes
  Hold(std::string(kMask));
  EXPECT_EQ(Mask("401: bad key " + key), "401: bad key ••••");
  EXPECT_EQ(Mask("key=" + key + "xyz, given", std::vector<std::string>{"given"}), "key=••••, ••••");
  EXPECT_EQ(Mask("[" + key + "]", {}, {.mask = "[REDACTED]"}), "[[REDACTED]]");
  EXPECT_EQ(Mask("shortie stays"), "shortie stays");
  EXPECT_EQ(MaskValues("only given: " + key, {}), "only given: " + key);
  // The newest kMaxHeld values stay held.
  for (size_t i = 0; i < kMaxHeld; ++i) Hold("filler-value-" + std::to_string(i));
  EXPECT_EQ(Mask(key), key);
  EXPECT_EQ(Mask("filler-value-0 filler-value-" + std::to_string(kMaxHeld - 1)), "•••• ••••");
}

// Every line the server logs passes the masker: the forms, named values and
// held values.
TEST(MaskTest, LogLines) {
  const std::string key = "log-held-0123456789abcdef";
  Hold(key);
  testutil::StderrCapture err;
  core::Logf("sign-in: code exchange failed: 401 {{\"token\":\"{}\"}} at {}", key,
             "https://u:pw@auth.example/x?code=1&access_token=abc");
  std::string text;
  testutil::Eventually([&] {
    text = err.Text();
    return text.find('\n') != std::string::npos;
  });
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(text.find("pw@"), std::string::npos) << text;
  EXPECT_EQ(text.find("=abc"), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("sign-in: code exchange failed: 401 {\"token\":\"••••\"} at "
                     "https://••••@auth.example/x?code=1&access_token=••••\n"))
      << text;
}

TEST(MaskTest, KeepingEnds) {
  EXPECT_EQ(MaskKeepingEnds("", 12), "");
  EXPECT_EQ(MaskKeepingEnds("   ", 12), "");
  EXPECT_EQ(MaskKeepingEnds(" abcdefghijkl ", 12), "abc••••ijkl");
  EXPECT_EQ(MaskKeepingEnds("abcdefghijk", 12), "••••");
  EXPECT_EQ(MaskKeepingEnds("abcde", 5), "abc••••bcde");
}

}  // namespace
}  // namespace secrets
