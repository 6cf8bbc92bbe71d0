// convert -r against a hostile local user and a careless caller: links in
// the tree, folders swapped for links while the batch runs, folders that
// cannot be read, OUT inside IN's tree, outputs that appear meanwhile, and
// the permissions of what it makes.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_support.h"

namespace tooltest {
namespace {

const Pixels kPublic = Pattern(3, 2, 3, 1);
const Pixels kSecret = Pattern(3, 2, 3, 9);

unsigned ModeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The tool with the meddling library preloaded and these settings for it.
RunResult RunMeddled(const std::string& settings, const std::string& args) {
  return RunShell("LD_PRELOAD=" + ShellQuote(SGITOOL_MEDDLING_PATH) + " " + settings +
                  // The sanitizers' runtimes otherwise insist on being first.
                  " ASAN_OPTIONS=verify_asan_link_order=0 \"$SGITOOL\" " + args);
}

// Every PNG under `dir` holds the public pattern, never the secret one.
void ExpectOnlyPublicPixels(const ScratchDir& dir, const std::string& under) {
  for (const std::string& file : dir.Tree()) {
    if (file.rfind(under, 0) != 0 || file.size() < 4 || file.substr(file.size() - 4) != ".png") {
      continue;
    }
    std::string why;
    const auto got = ReadPng(dir.Path(file), &why, kPublic.channels);
    ASSERT_TRUE(got) << file << ": " << why;
    EXPECT_EQ(*got, kPublic) << file << " holds pixels the walk should not have reached";
  }
}

// A link in the tree, to a file or a folder, is skipped and counted, not
// followed; --follow-links follows it, but not back to a folder above it, and
// the output of a private file stays private.
TEST(Walk, LinksAreSkippedAndCountedUnlessFollowed) {
  ScratchDir dir;
  fs::create_directories(dir.Path("tree/sub"));
  fs::create_directories(dir.Path("elsewhere"));
  dir.Write("tree/a.sgi", BuildSgi(kPublic, false));
  const std::string secret = dir.Write("private.sgi", BuildSgi(kSecret, false));
  chmod(secret.c_str(), 0600);
  dir.Write("elsewhere/b.sgi", BuildSgi(kSecret, false));
  fs::create_symlink(secret, dir.Path("tree/sub/planted.sgi"));
  fs::create_symlink(dir.Path("elsewhere"), dir.Path("tree/linked"));
  fs::create_symlink(dir.Path("nowhere.sgi"), dir.Path("tree/dangling.sgi"));
  fs::create_symlink(dir.Path("tree"), dir.Path("tree/sub/loop"));
  fs::create_directories(dir.Path("out"));
  fs::create_directories(dir.Path("followed"));

  const RunResult r =
      RunTool({"convert", "-r", dir.Path("tree"), "--to", "png", "-o", dir.Path("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "sgitool: 1 file converted; 4 skipped: symbolic links (--follow-links follows them)\n");
  EXPECT_EQ(fs::exists(dir.Path("out/sub/planted.png")), false);
  EXPECT_EQ(fs::exists(dir.Path("out/linked")), false);
  ExpectOnlyPublicPixels(dir, "out/");

  const RunResult followed =
      RunShell("umask 022; \"$SGITOOL\" convert -r --follow-links " + ShellQuote(dir.Path("tree")) +
               " --to png -o " + ShellQuote(dir.Path("followed")));
  EXPECT_EQ(followed.status, 1) << followed.err;
  EXPECT_EQ(followed.err, "sgitool: \"" + dir.Path("tree/sub/loop") +
                              "\": a link to a directory that contains it: not followed\n"
                              "sgitool: 3 files converted; 1 directory not read\n");
  std::string why;
  const auto planted = ReadPng(dir.Path("followed/sub/planted.png"), &why, kSecret.channels);
  ASSERT_TRUE(planted) << why;
  EXPECT_EQ(*planted, kSecret);
  EXPECT_EQ(ModeOf(dir.Path("followed/sub/planted.png")), 0600u);
  EXPECT_TRUE(fs::exists(dir.Path("followed/linked/b.png")));
}

// As root, a link planted in another user's tree does not make root
// convert its own private file into that user's folder.
TEST(Walk, RootFollowsNoLinkPlantedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be the user whose file is at stake";
  ScratchDir dir;
  chmod(dir.Path("").c_str(), 0755);
  const uid_t other = 65534;
  fs::create_directories(dir.Path("theirs/tree"));
  const std::string secret = dir.Write("root-only.sgi", BuildSgi(kSecret, false));
  chmod(secret.c_str(), 0600);
  fs::create_symlink(secret, dir.Path("theirs/tree/bait.sgi"));
  for (const char* path : {"theirs", "theirs/tree"}) {
    ASSERT_EQ(lchown(dir.Path(path).c_str(), other, other), 0);
  }
  ASSERT_EQ(lchown(dir.Path("theirs/tree/bait.sgi").c_str(), other, other), 0);
  const RunResult r = RunTool({"convert", "-r", dir.Path("theirs/tree"), "--to", "png"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("nothing to convert"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 skipped: symbolic links"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path("theirs/tree/bait.png"))));
}

// A new output gets at most its input's permission bits, under the umask,
// and a mirrored folder at most its input folder's, as cp gives them.
TEST(Walk, NewOutputsGetAtMostTheInputsPermissions) {
  const struct {
    unsigned file, folder, umask, fileOut, folderOut;
  } cases[] = {
      {0600, 0700, 022, 0600, 0700},
      {0644, 0755, 077, 0600, 0700},
      {0640, 0750, 022, 0640, 0750},
      {0666, 0777, 002, 0664, 0775},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.file) + " " + std::to_string(c.umask));
    ScratchDir dir;
    fs::create_directories(dir.Path("tree/sub"));
    const std::string in = dir.Write("tree/sub/a.sgi", BuildSgi(kPublic, false));
    chmod(in.c_str(), c.file);
    chmod(dir.Path("tree/sub").c_str(), c.folder);
    fs::create_directories(dir.Path("out"));
    char umaskText[8];
    snprintf(umaskText, sizeof umaskText, "%03o", c.umask);
    const RunResult r =
        RunShell(std::string("umask ") + umaskText + "; \"$SGITOOL\" convert -r " +
                 ShellQuote(dir.Path("tree")) + " --to png -o " + ShellQuote(dir.Path("out")));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ModeOf(dir.Path("out/sub/a.png")), c.fileOut);
    EXPECT_EQ(ModeOf(dir.Path("out/sub")), c.folderOut);
  }
}

// A folder of IN's tree or of OUT's swapped for a link to a private folder,
// at each moment the tool reaches it: before the walk enters it, after it
// is listed, as a conversion reaches it again, as its file is opened, or
// just after the tool made it under OUT. The attacker never wins: no
// output holds the private pixels, nothing lands in the private folder.
TEST(Walk, AFolderSwappedForALinkNeverLeadsElsewhere) {
  const struct {
    const char* swapped;  // the folder under the scratch folder
    const char* at;       // SGITOOL_TEST_SWAP_AT
    bool outputDir;       // with -o out, else beside the inputs
  } cases[] = {
      {"tree/sub", "1", true},  {"tree/sub", "2", true},    {"tree/sub", "3", true},
      {"tree/sub", "4", true},  {"tree/sub", "1", false},   {"tree/sub", "2", false},
      {"tree/sub", "3", false}, {"out/sub", "mkdir", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.swapped) + " at " + c.at + (c.outputDir ? " with -o" : ""));
    ScratchDir dir;
    fs::create_directories(dir.Path("tree/sub"));
    fs::create_directories(dir.Path("private"));
    fs::create_directories(dir.Path("out"));
    chmod(dir.Path("private").c_str(), 0700);
    dir.Write("tree/sub/a.sgi", BuildSgi(kPublic, false));
    dir.Write("private/a.sgi", BuildSgi(kSecret, false));
    const RunResult r = RunMeddled("SGITOOL_TEST_SWAP=" + ShellQuote(dir.Path(c.swapped)) +
                                       " SGITOOL_TEST_SWAP_TO=" + ShellQuote(dir.Path("private")) +
                                       " SGITOOL_TEST_SWAP_AT=" + c.at,
                                   "convert -j 1 -r " + ShellQuote(dir.Path("tree")) + " --to png" +
                                       (c.outputDir ? " -o " + ShellQuote(dir.Path("out")) : ""));
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    if (!fs::is_symlink(dir.Path(c.swapped))) {
      ADD_FAILURE() << "the swap was never made: " << r.err;
      continue;
    }
    fs::remove(dir.Path(c.swapped));
    EXPECT_EQ(fs::exists(dir.Path("private/a.png")), false) << r.err;
    std::vector<std::string> privately;
    for (const auto& entry : fs::directory_iterator(dir.Path("private"))) {
      privately.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(privately, std::vector<std::string>{"a.sgi"}) << r.err;
    ExpectOnlyPublicPixels(dir, "");
  }
}

// As root, against another user who swaps a folder of IN's tree and one of
// OUT's for links to root's private folder as fast as it can, run after run:
// root never writes into its private folder nor reads from it.
TEST(Walk, RootWinsEveryRaceAgainstAFolderSwapper) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be the user whose folder is at stake";
  ScratchDir dir;
  chmod(dir.Path("").c_str(), 0755);
  const uid_t other = 65534;
  fs::create_directories(dir.Path("private"));
  chmod(dir.Path("private").c_str(), 0700);
  for (const char* name : {"a.sgi", "b.sgi", "c.sgi"}) {
    dir.Write(std::string("private/") + name, BuildSgi(kSecret, false));
  }
  fs::create_directories(dir.Path("theirs/tree/sub"));
  fs::create_directories(dir.Path("theirs/out"));
  for (const char* name : {"a.sgi", "b.sgi", "c.sgi"}) {
    dir.Write(std::string("theirs/tree/sub/") + name, BuildSgi(kPublic, false));
  }
  for (const char* path :
       {"theirs", "theirs/tree", "theirs/tree/sub", "theirs/out", "theirs/tree/sub/a.sgi",
        "theirs/tree/sub/b.sgi", "theirs/tree/sub/c.sgi"}) {
    ASSERT_EQ(chown(dir.Path(path).c_str(), other, other), 0);
  }
  const std::string privateDir = dir.Path("private");
  const std::string inSub = dir.Path("theirs/tree/sub");
  const std::string outSub = dir.Path("theirs/out/sub");
  const pid_t swapper = fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (setgid(other) != 0 || setuid(other) != 0) _exit(99);
    const std::string inAside = inSub + ".real";
    const std::string outAside = outSub + ".real";
    for (;;) {
      for (const auto* pair : {&inSub, &outSub}) {
        const std::string& folder = *pair;
        const std::string& aside = pair == &inSub ? inAside : outAside;
        if (rename(folder.c_str(), aside.c_str()) != 0) continue;
        if (symlink(privateDir.c_str(), folder.c_str()) == 0) {
          sched_yield();
          unlink(folder.c_str());
        }
        rename(aside.c_str(), folder.c_str());
      }
    }
  }
  for (int run = 0; run < 40; ++run) {
    const RunResult r = RunTool({"convert", "-j", "1", "-r", dir.Path("theirs/tree"), "--to", "png",
                                 "-o", dir.Path("theirs/out")});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  std::vector<std::string> privately;
  for (const auto& entry : fs::directory_iterator(privateDir)) {
    privately.push_back(entry.path().filename().string());
  }
  std::sort(privately.begin(), privately.end());
  EXPECT_EQ(privately, (std::vector<std::string>{"a.sgi", "b.sgi", "c.sgi"}));
  ExpectOnlyPublicPixels(dir, "theirs/");
}

// A folder that cannot be read is reported, with the system's reason; the
// rest of the tree is converted, and the exit status says one failed.
TEST(Walk, AnUnreadableFolderIsReportedAndTheRestConverted) {
  ScratchDir dir;
  chmod(dir.Path("").c_str(), 0755);
  fs::create_directories(dir.Path("tree/closed"));
  fs::create_directories(dir.Path("tree/open/deeper"));
  fs::create_directories(dir.Path("out"));
  for (const char* name : {"tree/a.sgi", "tree/closed/b.sgi", "tree/open/c.sgi",
                           "tree/open/deeper/d.sgi", "tree/z.sgi"}) {
    chmod(dir.Write(name, BuildSgi(kPublic, false)).c_str(), 0644);
  }
  chmod(dir.Path("tree/closed").c_str(), 0);
  // Root reads every folder: the tool then runs as another user.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dir.Path("out").c_str(), 65534, 65534), 0);
  }
  const std::string errPath = dir.Path("err.txt");
  const int pid = StartTool(
      {"convert", "-r", dir.Path("tree"), "--to", "png", "-o", dir.Path("out")}, errPath, [root] {
        if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
      });
  ASSERT_GT(pid, 0);
  const int status = WaitTool(pid);
  chmod(dir.Path("tree/closed").c_str(), 0755);
  const std::string err = Text(ReadBytes(errPath));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_EQ(err, "sgitool: \"" + dir.Path("tree/closed") +
                     "\": cannot read the directory: Permission denied\n"
                     "sgitool: 4 files converted; 1 directory not read\n");
  for (const char* name : {"out/a.png", "out/open/c.png", "out/open/deeper/d.png", "out/z.png"}) {
    EXPECT_TRUE(fs::exists(dir.Path(name))) << name;
  }
}

// OUT inside IN's tree is left out of the walk: a second run, and one with
// -n to resume, take no output for an input.
TEST(Walk, AnOutputFolderInsideTheTreeIsLeftOut) {
  ScratchDir dir;
  fs::create_directories(dir.Path("tree/sub"));
  dir.Write("tree/a.sgi", BuildSgi(kPublic, false));
  dir.Write("tree/sub/b.sgi", BuildSgi(kPublic, false));
  fs::create_directories(dir.Path("tree/out"));
  const std::vector<std::string> args = {"convert", "-r", dir.Path("tree"),    "--to",
                                         "sgi",     "-o", dir.Path("tree/out")};
  const std::vector<std::string> tree = {"tree/a.sgi", "tree/out/a.sgi", "tree/out/sub/b.sgi",
                                         "tree/sub/b.sgi"};
  const struct {
    bool noClobber;
    const char* err;
  } runs[] = {
      {false, "sgitool: 2 files converted\n"},
      {false, "sgitool: 2 files converted\n"},
      {true, "sgitool: 0 converted, 2 skipped (the output exists)\n"},
  };
  for (const auto& run : runs) {
    std::vector<std::string> withOptions = args;
    if (run.noClobber) withOptions.push_back("-n");
    const RunResult r = RunTool(withOptions);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, run.err);
    EXPECT_EQ(dir.Tree(), tree);
  }
}

// With -n, an output that another process makes while the batch runs, once
// the tool has begun to make its own, is skipped and kept, not failed.
TEST(Walk, AnOutputThatAppearsMeanwhileIsSkippedWithNoClobber) {
  ScratchDir dir;
  const std::string a = dir.Write("a.sgi", BuildSgi(kPublic, false));
  const std::string b = dir.Write("b.sgi", BuildSgi(kPublic, false));
  fs::create_directories(dir.Path("out"));
  const RunResult r = RunMeddled("SGITOOL_TEST_PLANT=" + ShellQuote(dir.Path("out/a.png")),
                                 "convert -j 1 -n " + ShellQuote(a) + " " + ShellQuote(b) +
                                     " --to png -o " + ShellQuote(dir.Path("out")));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "sgitool: 1 converted, 1 skipped (the output exists)\n");
  EXPECT_EQ(Text(ReadBytes(dir.Path("out/a.png"))), "planted");
  EXPECT_TRUE(fs::exists(dir.Path("out/b.png")));
}

// -o DIR that does not exist is made, as mkdir -p makes it, relative to
// the working folder as the README's example gives it.
TEST(Walk, AMissingOutputDirIsMade) {
  ScratchDir dir;
  fs::create_directories(dir.Path("textures/sub"));
  dir.Write("textures/sub/a.sgi", BuildSgi(kPublic, false));
  const RunResult r = RunShell("cd " + ShellQuote(dir.Path("")) +
                               " && umask 022 && \"$SGITOOL\" convert -r textures --to png -o "
                               "pngs/new");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.Tree(), (std::vector<std::string>{"pngs/new/sub/a.png", "textures/sub/a.sgi"}));
  EXPECT_EQ(ModeOf(dir.Path("pngs")), 0755u);
  const RunResult onFile = RunTool(
      {"convert", "-r", dir.Path("textures"), "--to", "png", "-o", dir.Path("textures/sub/a.sgi")});
  EXPECT_EQ(onFile.status, 2);
  EXPECT_NE(onFile.err.find("not a directory"), std::string::npos) << onFile.err;
}

}  // namespace
}  // namespace tooltest
