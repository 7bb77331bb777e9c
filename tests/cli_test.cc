/*
 * Checks parseCommandLine, which turns the installer's arguments into a CommandLine record holding
 * action flags, the install default, an optional source directory, text for standard output and
 * standard error, and an exit status. Each test builds an argument list, parses it through the
 * local parse helper and compares the fields. Accepted commands leave both texts empty with exit
 * status 0, except --help and --version, which fill out. Every refusal leaves install false, puts
 * one line naming the problem followed by usageText() on err, and sets status 2.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "build_config.h"

namespace velmora {
namespace {

// The list holds only the arguments after the program name, so {} stands for running the installer
// bare.
CommandLine parse(const std::vector<const char*>& args) { return parseCommandLine(args); }

// With nothing to parse, the record defaults to installing and prints nothing.
TEST(CommandLineTest, NoArgumentsInstalls) {
  CommandLine cl = parse({});
  EXPECT_TRUE(cl.install);
  EXPECT_EQ(cl.out, "");
  EXPECT_EQ(cl.err, "");
}

TEST(CommandLineTest, VersionAndHelpAnswerOnStandardOutput) {
  // The version from build_config.h must be three dot-separated decimal numbers, since the version
  // line below is built from it as it stands.
  EXPECT_TRUE(std::regex_match(VELMORA_VERSION, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+)")));
  CommandLine version = parse({"--version"});
  EXPECT_FALSE(version.install);
  EXPECT_EQ(version.out, std::string("velmora-installer ") + VELMORA_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.exitStatus, 0);

  CommandLine help = parse({"--help"});
  EXPECT_FALSE(help.install);
  EXPECT_EQ(help.out, usageText());
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.exitStatus, 0);
  // Each fragment must appear in the help text. The two usage lines must appear exactly as
  // wrapped, including the newline. "--check " with its trailing blank can only match the --check
  // entry itself and not --check-device. A missing fragment is named in the failure message.
  for (const char* needed :
       {"Usage: velmora-installer [--help | --version | --check | --check-device | "
        "--skip-device-check | --status |\n",
        "--rollback | --uninstall]\n", "as root", "no arguments", "--check ", "--check-device\n",
        "--skip-device-check\n", "--status", "--rollback", "--uninstall", "TROUBLESHOOTING.md"}) {
    EXPECT_NE(help.out.find(needed), std::string::npos) << needed;
  }
}

TEST(CommandLineTest, LoneCommands) {
  struct Case {
    const char* arg;
    // A pointer to a bool member lets one loop set up each command and read its flag through
    // cl.*c.flag, so every command is checked against every other.
    bool CommandLine::*flag;
  };
  const Case cases[] = {{"--check", &CommandLine::check},
                        {"--status", &CommandLine::status},
                        {"--rollback", &CommandLine::rollback},
                        {"--uninstall", &CommandLine::uninstall}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    CommandLine cl = parse({c.arg});
    // The command's own flag must be set, while every other command's flag stays clear.
    EXPECT_TRUE(cl.*c.flag);
    for (const Case& other : cases) {
      if (other.flag != c.flag) {
        EXPECT_FALSE(cl.*other.flag) << other.arg;
      }
    }
    // A lone command turns off the install default and prints nothing.
    EXPECT_FALSE(cl.install);
    EXPECT_EQ(cl.out, "");
    EXPECT_EQ(cl.err, "");
    EXPECT_EQ(cl.exitStatus, 0);
  }
}

// --check-device is a command of its own, so it turns install off. --skip-device-check only
// modifies installing, so install stays on.
TEST(CommandLineTest, DeviceOptions) {
  CommandLine check = parse({"--check-device"});
  EXPECT_TRUE(check.checkDevice);
  EXPECT_FALSE(check.install);
  CommandLine skip = parse({"--skip-device-check"});
  EXPECT_TRUE(skip.install);
  EXPECT_TRUE(skip.skipDeviceCheck);
  EXPECT_FALSE(skip.checkDevice);
  // skipDeviceCheck defaults to false when no argument is given.
  EXPECT_FALSE(parse({}).skipDeviceCheck);
  // The four texts concatenate to an empty string only if each of them is empty.
  EXPECT_EQ(skip.out + skip.err + check.out + check.err, "");
}

// --porcelain goes with --status or --check-device, in either order, and with nothing else.
TEST(CommandLineTest, PorcelainPairs) {
  // Both orders of each pair are parsed, so acceptance cannot depend on position.
  for (const std::vector<const char*>& args :
       std::vector<std::vector<const char*>>{{"--status", "--porcelain"},
                                             {"--porcelain", "--status"},
                                             {"--check-device", "--porcelain"},
                                             {"--porcelain", "--check-device"}}) {
    CommandLine cl = parse(args);
    SCOPED_TRACE(std::string(args[0]) + " " + args[1]);
    EXPECT_TRUE(cl.porcelain);
    // status is set exactly when one of the two arguments is --status, whichever place it holds.
    EXPECT_EQ(cl.status,
              std::string_view(args[0]) == "--status" || std::string_view(args[1]) == "--status");
    // In each accepted pair exactly one of status and checkDevice is set.
    EXPECT_EQ(cl.checkDevice, !cl.status);
    EXPECT_FALSE(cl.install);
    EXPECT_EQ(cl.out + cl.err, "");
    EXPECT_EQ(cl.exitStatus, 0);
  }
  // porcelain stays off unless it is asked for.
  EXPECT_FALSE(parse({"--status"}).porcelain);
}

// --from DIR takes its operand, goes with --skip-device-check alone, and needs an absolute path.
TEST(CommandLineTest, FromTakesADirectory) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
    bool skip;
    std::string refusal;  // the first line of standard error when refused
  };
  // This one message covers a missing operand, an empty operand, a relative operand, and an option
  // in the operand's place.
  const std::string needs = "velmora-installer: --from needs a directory, as an absolute path";
  // Every accepted case uses the same directory so the loop can compare cl.from against one
  // literal. Refusals that are not about the operand name the first argument that cannot join what
  // came before, such as a second --from, or --status after --from.
  const Case cases[] = {
      {{"--from", "/data/local/rel"}, true, false, ""},
      {{"--from", "/data/local/rel", "--skip-device-check"}, true, true, ""},
      {{"--skip-device-check", "--from", "/data/local/rel"}, true, true, ""},
      {{"--from", "--skip-device-check"}, false, false, needs},
      {{"--from"}, false, false, needs},
      {{"--from", ""}, false, false, needs},
      {{"--from", "rel"}, false, false, needs},
      {{"--from", "/a", "--from", "/b"},
       false,
       false,
       "velmora-installer: unexpected argument '--from'"},
      {{"--from", "/a", "--status"},
       false,
       false,
       "velmora-installer: unexpected argument '--status'"},
      {{"--check", "--from", "/a"},
       false,
       false,
       "velmora-installer: unexpected argument '--check'"},
      {{"--from", "/a", "--skip-device-check", "--skip-device-check"},
       false,
       false,
       "velmora-installer: unexpected argument '--skip-device-check'"},
      {{"--from", "/a", ""}, false, false, "velmora-installer: unexpected argument ''"},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Each argument is followed by a blank in the trace, so an empty argument still shows as a gap
    // in the failure output.
    for (const char* a : c.args) trace.append(a).append(" ");
    SCOPED_TRACE(trace);
    CommandLine cl = parse(c.args);
    // install doubles as the acceptance flag here: an accepted --from keeps the install default,
    // and a refused one turns it off.
    EXPECT_EQ(cl.install, c.ok);
    EXPECT_EQ(cl.out, "");
    // For an accepted case the directory is stored as given, and skipDeviceCheck follows the
    // option whichever side of --from it sits on.
    if (c.ok) {
      EXPECT_EQ(cl.from, "/data/local/rel");
      EXPECT_EQ(cl.skipDeviceCheck, c.skip);
      EXPECT_EQ(cl.err, "");
      EXPECT_EQ(cl.exitStatus, 0);
    } else {
      // A refusal is exactly its one line, a newline, and then the whole usage text, with nothing
      // on standard output.
      EXPECT_EQ(cl.err, c.refusal + "\n" + usageText());
      EXPECT_EQ(cl.exitStatus, 2);
    }
  }
  // With no --from, the source directory is the empty string.
  EXPECT_EQ(parse({}).from, "");
  // The usage text must document the --from form together with its single optional companion.
  EXPECT_NE(usageText().find("velmora-installer --from DIR [--skip-device-check]\n"),
            std::string::npos);
}

TEST(CommandLineTest, AnythingElseIsRefusedWithTheUsage) {
  struct Case {
    std::vector<const char*> args;
    std::string named;  // the argument the refusal names
  };
  // The cases include spelling variants, options with attached values, stray operands, repeated
  // options, and pairs that cannot go together. named is the argument the refusal quotes. For
  // example, {"--help", "--version"} names the second argument, because --help accepts nothing
  // after it.
  const Case cases[] = {
      {{"-h"}, "-h"},
      {{"--Version"}, "--Version"},
      {{"--help=all"}, "--help=all"},
      {{"install"}, "install"},
      {{""}, ""},
      {{"--help", "--version"}, "--version"},
      {{"--version", "now"}, "now"},
      {{"--check", "https://mirror.example"}, "https://mirror.example"},
      {{"--check", "--check"}, "--check"},
      {{"-y", "--help"}, "-y"},
      {{"--check-device", "/dev/sda"}, "/dev/sda"},
      {{"--skip-device-check", "--check-device"}, "--check-device"},
      {{"--skip-device-check", "--skip-device-check"}, "--skip-device-check"},
      {{"--check", "--skip-device-check"}, "--skip-device-check"},
      {{"--status", "--json"}, "--json"},
      {{"--rollback", "1.0.0"}, "1.0.0"},
      {{"--uninstall", "-y"}, "-y"},
      {{"--uninstall", "--rollback"}, "--rollback"},
      {{"--Status"}, "--Status"},
      {{"--uninstall=yes"}, "--uninstall=yes"},
      {{"uninstall"}, "uninstall"},
      {{"--porcelain"}, "--porcelain"},
      {{"--porcelain", "--porcelain"}, "--porcelain"},
      {{"--rollback", "--porcelain"}, "--porcelain"},
      {{"--porcelain", "--uninstall"}, "--uninstall"},
      {{"--status", "--porcelain", "--porcelain"}, "--porcelain"},
      {{"--check-device", "--porcelain", "x"}, "--porcelain"},
      {{"--status", "--check-device"}, "--check-device"},
  };
  for (const Case& c : cases) {
    CommandLine cl = parse(c.args);
    SCOPED_TRACE(c.named);
    EXPECT_FALSE(cl.install);
    EXPECT_EQ(cl.out, "");
    // The quoted name sits between single quotes, so an empty argument appears as ''.
    EXPECT_EQ(cl.err, "velmora-installer: unexpected argument '" + c.named + "'\n" + usageText());
    EXPECT_EQ(cl.exitStatus, 2);
  }
}

}  // namespace
}  // namespace velmora
