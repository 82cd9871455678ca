/*
 * Checks how a server configuration is read from YAML, validated, given its wire address and
 * resolved against a base directory. The file-based tests write text into a temporary directory,
 * pass its path to Load, and compare either the resulting record or the exact error text. The rule
 * tests skip YAML: they change a record from Default(), run Validate, and use Problems to split
 * the combined error into one string per rule. Message wording, order and positions are part of
 * what is pinned, so rewording an error means changing the expected strings here too.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testutil/testutil.h"

namespace korvane::config {
namespace {

// GoogleTest builds a new fixture object for each test, so each gets its own directory and no test
// sees another's korvane.yaml.
class ConfigFile : public ::testing::Test {
 protected:
  // Every call writes the same file name and truncates it, so a loop over cases replaces the
  // previous text, and a path returned earlier then names the new content.
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "korvane.yaml").string();
    // Binary mode keeps the bytes exactly as given, which the invalid UTF-8 cases and the column
    // numbers rely on. The unnamed stream is destroyed at the end of the statement, so the text is
    // flushed and closed before Load opens the file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Must stay declared before dir_: members are initialized in declaration order, and dir_ takes
  // its path from this one.
  platform::testutil::TempDir tmp_;
  std::filesystem::path dir_{tmp_.path()};
};

TEST_F(ConfigFile, EmptyAndCommentOnlyFilesGiveTheDefaults) {
  // The first text has no bytes at all, the second only comments and a blank line. Neither holds a
  // key, and both must succeed rather than fail as "not a mapping".
  for (const char* text : {"", "# nothing here\n\n# at all\n"}) {
    auto c = Load(Write(text));
    ASSERT_OK(c);
    // The checked values sample each depth of the record: top level, one section down
    // (http.listen) and two sections down (backups.s3.prefix).
    EXPECT_EQ(c->listen, "127.0.0.1:7420");
    EXPECT_EQ(c->http.listen, "127.0.0.1:7421");
    EXPECT_EQ(c->cache_size_mb, 128);
    EXPECT_EQ(c->backups.s3.prefix, "korvane/");
    EXPECT_EQ(c->http.max_websockets, 10000);
  }
}

// Shared by the next two tests, so a changed value must be followed in the expectations and in the
// Python script's print list. It mixes block and flow style for maps and lists on purpose of
// coverage: "::1" is a plain string because no space follows its colons, and -0 is a decimal
// integer that reads as 0.
constexpr const char* kOverlay = R"(listen: 127.0.0.1:9000
cache_size_mb: 256
insecure_allow_plaintext: true
history:
  granularity_seconds: 3600
http:
  listen: ""
  cors_origins: ["https://a.example.com", "*"]
  trusted_proxies:
    - 10.0.0.0/8
    - ::1
debug:
  slow_write_ms: -0
log: {level: debug, format: json}
)";

TEST_F(ConfigFile, ValuesOverlayTheDefaultsAndListsReplaceThem) {
  auto c = Load(Write(kOverlay));
  ASSERT_OK(c);
  EXPECT_EQ(c->listen, "127.0.0.1:9000");
  EXPECT_EQ(c->cache_size_mb, 256);
  EXPECT_TRUE(c->insecure_allow_plaintext);
  EXPECT_EQ(c->history.granularity_seconds, 3600);
  EXPECT_EQ(c->history.retention_days, 7);  // untouched keys keep their defaults
  EXPECT_EQ(c->http.listen, "");
  EXPECT_EQ(c->http.cors_origins, (std::vector<std::string>{"https://a.example.com", "*"}));
  EXPECT_EQ(c->http.trusted_proxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
  EXPECT_EQ(c->log.level, "debug");
  EXPECT_EQ(c->log.format, "json");
}

// An independent YAML reader reads an accepted file to the same values.
TEST_F(ConfigFile, AnotherYAMLReaderAgrees) {
  const char* python = std::getenv("KORVANE_PYTHON");
  // An unset and an empty variable both skip the test, so the suite runs without Python. When it
  // is set, that interpreter must be able to import yaml.
  if (python == nullptr || *python == 0) GTEST_SKIP() << "KORVANE_PYTHON not set";
  std::string path = Write(kOverlay);
  auto c = Load(path);
  ASSERT_OK(c);
  std::string script = (dir_ / "read.py").string();
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the child process reads it.
  std::ofstream(script)
      << "import sys, yaml\n"
         "d = yaml.safe_load(open(sys.argv[1]))\n"
         "h = d['http']\n"
         "print(d['listen'], d['cache_size_mb'], d['insecure_allow_plaintext'],\n"
         "      d['history']['granularity_seconds'], repr(h['listen']),\n"
         "      ','.join(h['cors_origins']), ','.join(h['trusted_proxies']),\n"
         "      d['debug']['slow_write_ms'], d['log']['level'], d['log']['format'])\n";
  std::string out = (dir_ / "out").string();
  // Standard error goes into the same output file, so a warning printed by the interpreter also
  // makes the comparison fail.
  std::string cmd = std::string(python) + " " + script + " " + path + " > " + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  std::string want = c->listen + " " + std::to_string(c->cache_size_mb) + " " +
                     (c->insecure_allow_plaintext ? "True" : "False") + " " +
                     std::to_string(c->history.granularity_seconds) + " '" + c->http.listen + "' " +
                     c->http.cors_origins[0] + "," + c->http.cors_origins[1] + " " +
                     c->http.trusted_proxies[0] + "," + c->http.trusted_proxies[1] + " " +
                     std::to_string(c->debug.slow_write_ms) + " " + c->log.level + " " +
                     c->log.format + "\n";
  EXPECT_EQ(got.str(), want);
}

TEST_F(ConfigFile, StrictDecodingRefusesWhatCouldMeanSomethingElse) {
  // Quoting matters: "64" and "true" in quotes are strings, so they fit neither an integer nor a
  // boolean. The twenty-digit number is decimal but exceeds the int64_t maximum of
  // 9223372036854775807, and gets the same message. For the unclosed bracket only "line " is
  // expected, leaving the syntax error's wording open.
  struct Case {
    const char* text;
    const char* want;  // part of the error text
  } cases[] = {
      {"lsten: 127.0.0.1:1\n", "line 1, column 1: unknown key \"lsten\""},
      {"http:\n  lissen: x\n", "line 2, column 3: unknown key \"http.lissen\""},
      {"cache_size_mb: 010\n", "cache_size_mb must be a decimal integer"},
      {"cache_size_mb: 0x10\n", "cache_size_mb must be a decimal integer"},
      {"cache_size_mb: 1.5\n", "cache_size_mb must be a decimal integer"},
      {"cache_size_mb: \"64\"\n", "cache_size_mb must be a decimal integer"},
      {"cache_size_mb: 99999999999999999999\n", "cache_size_mb must be a decimal integer"},
      {"insecure_allow_plaintext: yes\n", "insecure_allow_plaintext must be true or false"},
      {"insecure_allow_plaintext: \"true\"\n", "must be true or false"},
      {"listen: a:1\nlisten: b:2\n", "line 2, column 1: key \"listen\" is given twice"},
      {"listen:\n", "listen has no value"},
      {"history:\n", "history has no value"},
      {"listen: [a, b]\n", "listen must be a string"},
      {"http:\n  cors_origins: x\n", "http.cors_origins must be a list of strings"},
      {"- a\n- b\n", "the configuration must be a mapping of keys"},
      {"listen: [a, b\n", "line "},
  };
  for (const Case& tc : cases) {
    auto c = Load(Write(tc.text));
    ASSERT_FALSE(c) << tc.text;
    std::string msg = c.error().Message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The space after the colon also pins that a lone problem stays on the first line.
    EXPECT_EQ(msg.rfind("parse config " + (dir_ / "korvane.yaml").string() + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(tc.want), std::string::npos) << tc.text << " gave " << msg;
  }
}

// A file's problems all come at once: those of the file itself with their place, in file order,
// then the values that are not allowed.
TEST_F(ConfigFile, EveryProblemOfAFileIsReported) {
  const std::string file = (dir_ / "korvane.yaml").string();
  // Positions count from 1. A bad value is reported where the value starts: in "cache_size_mb:
  // 0x10" the key, colon and space take 15 columns, so column 16. An unknown, repeated or empty
  // key is reported where the key starts, and a bad list item at that item, as with column 23 for
  // the second origin.
  struct Case {
    std::string text;
    std::string want;  // after "parse config <file>:"
  } cases[] = {
      {"lsten: 127.0.0.1:1\n"
       "cache_size_mb: 0x10\n"
       "http:\n"
       "  listen: 127.0.0.1:8080\n"
       "  listen: 127.0.0.1:8081\n"
       "  max_websockets:\n"
       "insecure_allow_plaintext: yes\n",
       "\n  - line 1, column 1: unknown key \"lsten\""
       "\n  - line 2, column 16: cache_size_mb must be a decimal integer, not \"0x10\""
       "\n  - line 5, column 3: key \"http.listen\" is given twice"
       "\n  - line 6, column 3: http.max_websockets has no value"
       "\n  - line 7, column 27: insecure_allow_plaintext must be true or false, not \"yes\""},
      // Bytes that are not UTF-8, in a string and in a list; the good item does not hide them.
      {"data_dir: d\xff\n"
       "http:\n"
       "  cors_origins: [\"*\", \"https://\xc3\x28.example\"]\n"
       "tls:\n"
       "  cert_file: \"\xed\xa0\x80\"\n",
       "\n  - line 1, column 11: data_dir is not valid UTF-8"
       "\n  - line 3, column 23: http.cors_origins is not valid UTF-8"
       "\n  - line 5, column 14: tls.cert_file is not valid UTF-8"},
      // Decoding problems first, then what decoded but is not allowed.
      {"cache_size_mb: 4\n"
       "lease_ttl_ms: 1.5\n"
       "log:\n"
       "  level: INFO\n"
       "  colour: true\n",
       "\n  - line 2, column 15: lease_ttl_ms must be a decimal integer, not \"1.5\""
       "\n  - line 5, column 3: unknown key \"log.colour\""
       "\ninvalid configuration:"
       "\n  - cache_size_mb 4: must be between 8 and 1048576"
       "\n  - log.level \"INFO\": must be debug, info, warn or error"},
      // A single problem stays on the first line.
      {"listen: 127.0.0.1:notaport\nhistory: {retention_days: x}\n",
       " line 2, column 27: history.retention_days must be a decimal integer, not \"x\""
       "\ninvalid configuration:"
       "\n  - listen \"127.0.0.1:notaport\": the port must be a number from 1 to 65535, or 0 "
       "for any free port"},
  };
  for (const Case& tc : cases) {
    auto c = Load(Write(tc.text));
    ASSERT_FALSE(c) << tc.text;
    EXPECT_EQ(c.error().Message(), "parse config " + file + ":" + tc.want) << tc.text;
  }
}

TEST_F(ConfigFile, AMissingFileFailsToOpen) {
  auto c = Load((dir_ / "absent.yaml").string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message().rfind("open config: ", 0), 0u) << c.error().Message();
}

TEST_F(ConfigFile, InvalidValuesAreListedTogether) {
  auto c = Load(Write("cache_size_mb: 4\nlog:\n  level: INFO\n"));
  ASSERT_FALSE(c);
  // With nothing wrong in the decoding there is no "parse config" line, and the message starts
  // directly with the validation heading.
  EXPECT_EQ(c.error().Message(),
            "invalid configuration:\n"
            "  - cache_size_mb 4: must be between 8 and 1048576\n"
            "  - log.level \"INFO\": must be debug, info, warn or error");
}

// The problems of one record, without the "invalid configuration:" line.
std::vector<std::string> Problems(const Config& c) {
  Error err = Validate(c);
  std::vector<std::string> out;
  if (!err) return out;
  std::string msg = err.Message();
  // Each problem starts with this separator, and whatever precedes the first one is dropped. In
  // "invalid configuration:\n  - A\n  - B" the separators stand at 22 and 28: the first piece
  // starts at 27 with length 28 - 22 - 5 = 1, giving "A", and the last runs to the end of the
  // text. A rule's message must not contain the separator itself, or it would be split in two.
  const std::string sep = "\n  - ";
  size_t pos = msg.find(sep);
  while (pos != std::string::npos) {
    // Starting past the current separator keeps the search from finding the same one again, which
    // would loop forever.
    size_t next = msg.find(sep, pos + sep.size());
    out.push_back(msg.substr(
        pos + sep.size(), next == std::string::npos ? std::string::npos : next - pos - sep.size()));
    pos = next;
  }
  return out;
}

// The rule tests below depend on this: they change a default record and expect only the problems
// their change causes.
TEST(Validate, DefaultsAreValid) { EXPECT_OK(Validate(Default())); }

TEST(Validate, ListenersWithoutTLSMustStayOnLoopback) {
  Config c = Default();
  c.listen = "0.0.0.0:7420";
  auto p = Problems(c);
  // ASSERT leaves the test here when the count is wrong, so p[0] is not read from an empty list.
  // The count of one also shows that the wire address derived from listen, with the same open
  // host, adds no second entry.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0],
            "listen \"0.0.0.0:7420\" is reachable from the network but TLS is not configured; set "
            "tls.cert_file and tls.key_file, or set insecure_allow_plaintext: true if this is a "
            "private network you trust");
  c.insecure_allow_plaintext = true;
  EXPECT_OK(Validate(c));

  // Hosts: only localhost and loopback literals count as loopback.
  struct {
    const char* listen;
    bool ok;
  } hosts[] = {{":7420", false},         {"localhost:7420", true}, {"[::1]:7420", true},
               {"127.3.4.5:7420", true}, {"myhost:7420", false},   {"[::ffff:127.0.0.1]:1", true},
               {"10.0.0.1:7420", false}};
  for (const auto& h : hosts) {
    Config d = Default();
    d.listen = h.listen;
    // Leaves listen as the only address that varies, so the verdict depends on its host alone.
    d.wire_listen = "off";
    EXPECT_EQ(Problems(d).empty(), h.ok) << h.listen;
  }

  // An explicit wire address is checked on its own; one derived from listen is not repeated.
  Config w = Default();
  w.wire_listen = "0.0.0.0:7422";
  ASSERT_EQ(Problems(w).size(), 1u);
  EXPECT_EQ(Problems(w)[0].rfind("wire_listen \"0.0.0.0:7422\" is reachable", 0), 0u);
  // With both TLS paths set, the open address passes without insecure_allow_plaintext. The test
  // creates neither file: Validate is expected to judge the settings, not the files' contents.
  w.tls = {"cert.pem", "key.pem"};
  EXPECT_OK(Validate(w));

  Config http = Default();
  http.http.listen = "0.0.0.0:80";
  ASSERT_EQ(Problems(http).size(), 1u);
  EXPECT_EQ(Problems(http)[0].rfind("http.listen \"0.0.0.0:80\" is reachable", 0), 0u);
}

// A configuration whose backups upload, with the given object prefix.
std::function<void(Config&)> WithS3Prefix(std::string prefix) {
  // The prefix is captured by value because the returned function runs after this call has ended.
  // The other keys are those an upload needs, so only the prefix can cause a problem. Dots count
  // only as a whole segment: "k/./" and ".." are refused, "a..b/.c/d./" passes.
  return [prefix](Config& c) {
    c.backups.dir = "b";
    c.backups.encryption_key_file = "k";
    c.backups.s3.endpoint = "s3.example.com";
    c.backups.s3.bucket = "b";
    c.backups.s3.access_key_id = "a";
    c.backups.s3.prefix = prefix;
  };
}

TEST(Validate, EachRuleGivesItsMessage) {
  // Each change is applied to a fresh default record, and want is the complete list in order; an
  // empty list means the record is valid. One change can break two rules: retention_days 367
  // exceeds 366, and the untouched downsampled value 30 is then below it. A granularity of 7 fails
  // because 3600 / 7 leaves a remainder of 2.
  struct Case {
    std::function<void(Config&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {[](Config& c) { c.listen = "nohost"; }, {"listen \"nohost\": must be host:port"}},
      {[](Config& c) { c.listen = "127.0.0.1:"; }, {"listen \"127.0.0.1:\": port is missing"}},
      {[](Config& c) { c.data_dir = " \t"; }, {"data_dir must not be empty"}},
      {[](Config& c) { c.table_write_mb_per_sec = -1; },
       {"table_write_mb_s -1: must not be negative"}},
      {[](Config& c) { c.table_write_min_mb_per_sec = -1; },
       {"table_write_min_mb_s -1: must not be negative"}},
      {[](Config& c) { c.lease_ttl_millis = 1999; },
       {"lease_ttl_ms 1999: must be between 2000 and 120000"}},
      {[](Config& c) { c.change_retention_hours = 0; },
       {"change_retention_hours 0: must be between 1 and 8784"}},
      {[](Config& c) { c.http.listen = "x"; },
       {"http.listen \"x\": must be host:port, or empty to disable the HTTP API"}},
      // With the HTTP API off, its other keys are still checked.
      {[](Config& c) {
         c.http.listen = "";
         // The first origin and "*" pass. The others fail for a path, a scheme other than http or
         // https, and a query, and are reported in list order.
         c.http.cors_origins = {"https://ok.example.com", "http://a.b/path", "ftp://x", "*",
                                "https://q.example?x=1"};
         c.http.trusted_proxies = {"10.0.0.0/8", "fd00::/8", "1.2.3.4", "10.0.0.0/33", "host"};
         c.http.max_websockets = 1000001;
       },
       {"http.cors_origins \"http://a.b/path\": must be like \"https://play.example.com\" (no "
        "path), or \"*\"",
        "http.cors_origins \"ftp://x\": must be like \"https://play.example.com\" (no path), or "
        "\"*\"",
        "http.cors_origins \"https://q.example?x=1\": must be like \"https://play.example.com\" "
        "(no path), or \"*\"",
        "http.trusted_proxies \"10.0.0.0/33\": must be an IP address or CIDR range",
        "http.trusted_proxies \"host\": must be an IP address or CIDR range",
        "http.max_websockets 1000001: must be between 0 and 1000000"}},
      {[](Config& c) { c.wire_listen = "nope"; },
       {"wire_listen \"nope\": must be host:port, or \"off\" to turn the wire protocol off"}},
      {[](Config& c) { c.history.granularity_seconds = 7; },
       {"history.granularity_seconds 7: must divide an hour (1 to 3600, e.g. 60)"}},
      {[](Config& c) { c.history.retention_days = 367; },
       {"history.retention_days 367: must be between 1 and 366",
        "history.downsampled_retention_days 30: must be between retention_days and 3660"}},
      {[](Config& c) { c.backups.keep = 0; }, {"backups.keep 0: must be between 1 and 10000"}},
      {[](Config& c) { c.backups.s3.endpoint = "s3.example.com"; },
       {"backups.s3 needs backups.dir: backups are made there first",
        "backups.s3 needs backups.encryption_key_file: backups never leave this machine "
        "unencrypted",
        "backups.s3 needs bucket and access_key_id"}},
      {[](Config& c) {
         // Everything else an upload needs is filled in, so only the endpoint, with its scheme and
         // path, and the negative keep are reported.
         c.backups.dir = "b";
         c.backups.encryption_key_file = "k";
         c.backups.s3.endpoint = "https://s3.example.com/x";
         c.backups.s3.bucket = "b";
         c.backups.s3.access_key_id = "a";
         c.backups.s3.keep = -1;
       },
       {"backups.s3.endpoint \"https://s3.example.com/x\": give the host only, like "
        "\"s3.eu-central-1.example.com\"",
        "backups.s3.keep -1: must be between 0 and 10000"}},
      {[](Config& c) {
         c.backups.dir = "b";
         c.backups.encryption_key_file = "k";
         c.backups.s3.endpoint = "user:pw@s3.example.com?x#y";
         c.backups.s3.bucket = "b";
         c.backups.s3.access_key_id = "a";
       },
       {"backups.s3.endpoint \"user:pw@s3.example.com?x#y\": give the host only, like "
        "\"s3.eu-central-1.example.com\""}},
      {WithS3Prefix("k/./"),
       {"backups.s3.prefix \"k/./\": must not have \".\" or \"..\" segments"}},
      {WithS3Prefix(".."), {"backups.s3.prefix \"..\": must not have \".\" or \"..\" segments"}},
      {WithS3Prefix("a..b/.c/d./"), {}},
      {[](Config& c) { c.metrics.prometheus_listen = "192.168.1.5:9100"; }, {}},
      {[](Config& c) { c.metrics.prometheus_listen = "10.1.2.3:9100"; }, {}},
      {[](Config& c) { c.metrics.prometheus_listen = "8.8.8.8:9100"; },
       {"metrics.prometheus_listen \"8.8.8.8:9100\": only a loopback or private network address "
        "is allowed"}},
      {[](Config& c) { c.debug.pprof_listen = "metrics.internal:6060"; },
       {"debug.pprof_listen \"metrics.internal:6060\": only a loopback or private network "
        "address is allowed"}},
      {[](Config& c) { c.debug.pprof_listen = "127.0.0.1"; },
       {"debug.pprof_listen \"127.0.0.1\": must be host:port"}},
      {[](Config& c) { c.tls.cert_file = "c.pem"; },
       {"tls: cert_file and key_file must be set together"}},
      {[](Config& c) { c.log.format = "yaml"; }, {"log.format \"yaml\": must be text or json"}},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    Config c = Default();
    cases[i].change(c);
    // Compares the full lists, so a rule that starts firing on an unrelated case is caught as
    // well. The case number in the output is the zero-based index in the table.
    EXPECT_EQ(Problems(c), cases[i].want) << "case " << i;
  }
}

// A port that no listener could take is refused here, under its key, rather than at listen
// time as a failed host lookup.
TEST(Validate, EveryListenKeyNeedsAPortNumber) {
  // Paired by index with names below: a new listen key needs an entry at the same position in both
  // arrays, or messages are checked under the wrong key.
  const std::function<void(Config&, const std::string&)> keys[] = {
      [](Config& c, const std::string& a) { c.listen = a; },
      [](Config& c, const std::string& a) { c.http.listen = a; },
      [](Config& c, const std::string& a) { c.wire_listen = a; },
      [](Config& c, const std::string& a) { c.metrics.prometheus_listen = a; },
      [](Config& c, const std::string& a) { c.debug.pprof_listen = a; },
  };
  const char* names[] = {"listen", "http.listen", "wire_listen", "metrics.prometheus_listen",
                         "debug.pprof_listen"};
  // 65535 and 65536 sit on either side of the limit. Signs, surrounding spaces, service names such
  // as http and a digit string with a letter in it are all refused.
  struct {
    const char* port;
    bool ok;
  } ports[] = {{"0", true},      {"1", true},      {"7420", true},    {"65535", true},
               {"65536", false}, {"99999", false}, {"123456", false}, {"notaport", false},
               {"http", false},  {"-1", false},    {"+80", false},    {" 80", false},
               {"80 ", false},   {"8o", false}};
  for (size_t k = 0; k < std::size(keys); k++) {
    for (const auto& tc : ports) {
      // Both hosts are loopback, so neither the TLS rule nor the private-address rule can add a
      // problem and the port alone decides. The brackets keep the colons of the IPv6 address apart
      // from the one before the port.
      for (const std::string host : {"127.0.0.1", "[::1]"}) {
        Config c = Default();
        std::string address = host + ":" + tc.port;
        keys[k](c, address);
        std::vector<std::string> want;
        if (!tc.ok) {
          want.push_back(std::string(names[k]) + " \"" + address +
                         "\": the port must be a number from 1 to 65535, or 0 for any free port");
        }
        // A bad port in listen must give exactly one problem, although the wire address is derived
        // from listen in that case.
        EXPECT_EQ(Problems(c), want) << names[k] << " " << address;
      }
    }
  }
}

TEST(WireAddress, FollowsListenUnlessSet) {
  // An empty wire value takes the host of listen, brackets included, and port 7422, whatever port
  // listen has. A set address is returned as it stands, "off" gives an empty result, and so does a
  // listen value that cannot be split into host and port.
  struct {
    const char* listen;
    const char* wire;
    const char* want;
  } cases[] = {{"127.0.0.1:7420", "", "127.0.0.1:7422"},
               {"[::1]:7420", "", "[::1]:7422"},
               {":7420", "", ":7422"},
               {"x:1", "off", ""},
               {"x:1", "10.0.0.1:9", "10.0.0.1:9"},
               {"bad", "", ""}};
  for (const auto& tc : cases) {
    Config c = Default();
    c.listen = tc.listen;
    c.wire_listen = tc.wire;
    EXPECT_EQ(WireAddress(c), tc.want) << tc.listen << " " << tc.wire;
  }
  Config off = Default();
  off.wire_listen = "off";
  // "off" is not of the form host:port, so Validate has to accept it as a special value.
  EXPECT_OK(Validate(off));
}

TEST(ResolvePaths, JoinsRelativePathsToTheBase) {
  Config c = Default();
  // Pairs a relative path with an absolute one: the first is joined to the base, the second must
  // come back unchanged.
  c.tls = {"certs/c.pem", "/etc/k.pem"};
  c.backups.dir = "backups";
  ResolvePaths(c, "/srv/korvane");
  EXPECT_EQ(c.data_dir, "/srv/korvane/data");
  EXPECT_EQ(c.tls.cert_file, "/srv/korvane/certs/c.pem");
  EXPECT_EQ(c.tls.key_file, "/etc/k.pem");
  EXPECT_EQ(c.backups.dir, "/srv/korvane/backups");
  EXPECT_EQ(c.backups.encryption_key_file, "");  // empty stays empty

  // Joined paths come out clean, as they appear in logs and messages.
  struct {
    const char* base;
    const char* dir;
    const char* want;
  } clean[] = {{"/srv/korvane/cfg", "../full-data", "/srv/korvane/full-data"},
               {"/srv/korvane", "./data/", "/srv/korvane/data"},
               {"/srv/korvane/", "a//b/./c/..", "/srv/korvane/a/b"},
               {"/", "..", "/"},
               {"/srv", "/abs/../kept", "/abs/../kept"}};  // absolute paths are the operator's
  // In "a//b/./c/.." the doubled slash and the "." vanish and "c/.." cancels out, leaving a/b. A
  // trailing slash on the base or the path leaves no trace in the result, and ".." at the root
  // stays at the root. The test creates none of these directories.
  for (const auto& tc : clean) {
    Config d = Default();
    d.data_dir = tc.dir;
    ResolvePaths(d, tc.base);
    EXPECT_EQ(d.data_dir, tc.want) << tc.base << " + " << tc.dir;
  }
}

}  // namespace
}  // namespace korvane::config
