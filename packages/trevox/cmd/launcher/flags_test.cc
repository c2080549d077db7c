/*
 * Runs argument lists through a flag set with the launcher's flag names and defaults, then checks
 * the outcome, the stored values, the leftover arguments and the text written. One table holds
 * lists that must parse, the other those that end in an error or in help. Each row gets its own
 * flag set and its own values, so no row depends on another.
 */
#include "packages/trevox/cmd/launcher/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace launcher {
namespace {

// Several of these differ from the registered defaults, such as width 0 against 1200, so a row
// without that flag also proves that registering it stored the default.
struct Values {
  bool demo = false, resizable = true, debug = false;
  std::string url, title;
  int width = 0, height = 0;
};

FlagSet::Outcome ParseInto(const std::vector<std::string>& args, Values& v, std::string& err,
                           std::vector<std::string>* rest = nullptr) {
  // Lives only for this call, as it points into v; the leftover arguments are therefore copied out
  // before it goes.
  FlagSet fs("launcher");
  fs.Bool(&v.demo, "demo", false, "start embedded demo HTTP server and open it");
  fs.String(&v.url, "url", "", "app URL (required unless --demo)");
  fs.String(&v.title, "title", "Zorvak App", "window title");
  fs.Int(&v.width, "width", 1200, "initial window width");
  fs.Int(&v.height, "height", 800, "initial window height");
  fs.Bool(&v.resizable, "resizable", true, "allow window resize");
  fs.Bool(&v.debug, "debug", false, "enable the web inspector");
  std::ostringstream out;
  auto o = fs.Parse(args, out);
  err = out.str();
  if (rest) *rest = fs.Args();
  return o;
}

TEST(Flags, Values) {
  // The expected state after parsing, where a flag the row does not name must show its default. In
  // "-url= --width -5" the url is set to empty and -5 is taken as the width, not as a flag.
  struct Case {
    std::vector<std::string> args;
    bool demo, resizable;
    std::string url, title;
    int width;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, true, "", "Zorvak App", 1200, {}},
      {{"-demo"}, true, true, "", "Zorvak App", 1200, {}},
      {{"--demo"}, true, true, "", "Zorvak App", 1200, {}},
      {{"--demo=false", "-resizable=0"}, false, false, "", "Zorvak App", 1200, {}},
      {{"--url", "http://x", "-title=A=B"}, false, true, "http://x", "A=B", 1200, {}},
      {{"-url=", "--width", "-5"}, false, true, "", "Zorvak App", -5, {}},
      {{"--width=0x10"}, false, true, "", "Zorvak App", 16, {}},
      {{"-resizable", "false"}, false, true, "", "Zorvak App", 1200, {"false"}},  // bool takes no
                                                                                  // next argument
      {{"--", "-demo"}, false, true, "", "Zorvak App", 1200, {"-demo"}},
      {{"x", "-demo"}, false, true, "", "Zorvak App", 1200, {"x", "-demo"}},
      {{"-"}, false, true, "", "Zorvak App", 1200, {"-"}},
  };
  for (const auto& c : cases) {
    Values v;
    std::string err;
    std::vector<std::string> rest;
    // Ends the whole test at the first row that does not parse, since its values would mean
    // nothing; err then gives the reason.
    ASSERT_EQ(ParseInto(c.args, v, err, &rest), FlagSet::Outcome::kOk) << err;
    EXPECT_EQ(v.demo, c.demo);
    EXPECT_EQ(v.resizable, c.resizable);
    EXPECT_EQ(v.url, c.url);
    EXPECT_EQ(v.title, c.title);
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(Flags, ProblemsAndHelp) {
  // first_line is the text up to the first line break: the problem itself, or the heading of the
  // flag list when help was asked for. 99999999999 is a well-formed number, but above the int
  // limit of 2147483647, hence the range message.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string first_line;
  } cases[] = {
      {{"--nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-width", "abc"},
       FlagSet::Outcome::kError,
       "invalid value \"abc\" for flag -width: invalid syntax"},
      {{"-height=99999999999"},
       FlagSet::Outcome::kError,
       "invalid value \"99999999999\" for flag -height: value out of range"},
      {{"--demo=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -demo: parse error"},
      {{"--url"}, FlagSet::Outcome::kError, "flag needs an argument: -url"},
      {{"---url"}, FlagSet::Outcome::kError, "bad flag syntax: ---url"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
      {{"-h"}, FlagSet::Outcome::kHelp, "Usage of launcher:"},
      {{"-help"}, FlagSet::Outcome::kHelp, "Usage of launcher:"},
      {{"--help"}, FlagSet::Outcome::kHelp, "Usage of launcher:"},
  };
  for (const auto& c : cases) {
    Values v;
    std::string err;
    EXPECT_EQ(ParseInto(c.args, v, err), c.want) << c.args[0];
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    // Both problems and help list every flag with its usage text.
    EXPECT_NE(err.find("  -url string\n    \tapp URL (required unless --demo)\n"),
              std::string::npos)
        << err;
    // A string default is shown in quotes and a number bare, while url above shows none because
    // its default is empty.
    EXPECT_NE(err.find("  -title string\n    \twindow title (default \"Zorvak App\")\n"),
              std::string::npos);
    EXPECT_NE(err.find("  -width int\n    \tinitial window width (default 1200)\n"),
              std::string::npos);
    // A boolean flag has no type word after its name, and its default appears only because it is
    // true.
    EXPECT_NE(err.find("  -resizable\n    \tallow window resize (default true)\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace launcher
