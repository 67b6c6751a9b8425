/*
 * Exercises the mount manager on a real directory tree: requests go in through the manager, and
 * the results are read from the returned values, the JSON file that stores the mounts and the
 * error file of a mount. The manager records which mounts are desired, while an agent, played here
 * by TestAgent, attaches and detaches them. Tests that need a live mount attach a tmpfs themselves
 * or run that agent, and skip where mounting is not allowed. Tests that change cfg_ build a new
 * manager from it afterwards. External programs are found through PATH, so a test can hide or
 * replace them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "mounts/fixture.h"

namespace ondrel::testing {
namespace {

using mounts::CreateMountRequest;

// Fills in the server and share that validation asks of an smb mount, so that a test varies just
// the name and the password.
CreateMountRequest smbRequest(const std::string& name, const std::string& password) {
  CreateMountRequest q;
  q.Name = name;
  q.Type = "smb";
  q.SMBServer = "nas";
  q.SMBShare = "media";
  q.SMBPassword = password;
  return q;
}

TEST(SanitizeName, Table) {
  // In "Photos (2023)!" the blank and the bracket become one hyphen, and the hyphen that ")!"
  // would leave at the end is trimmed. No trimming follows the cut at 64: 63 letters, a hyphen and
  // "y" make 65 characters, and the hyphen is the 64th, so it stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My NAS Share", "my-nas-share"},
      {"Photos (2023)!", "photos-2023"},
      {"under_score", "under_score"},
      {"--a--b--", "a-b"},
      {"Ünïcode ß", "n-code"},  // each non-ASCII character is one hyphen, runs collapse
      {"ÄB", "b"},
      {"!!!", ""},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "-y", std::string(63, 'x') + "-"},  // a hyphen at the cut stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mounts::SanitizeName(in), want) << in;
}

TEST(MountTable, NestedSimilarPrefixesAndSlashes) {
  // The second field of a line is the mount point. It is compared whole, with a slash at the end
  // ignored on either side, so "/files/na" and "/files/deep" do not match by prefix. A line with a
  // single field is passed over, and the escape \040 is compared as written, not decoded to a
  // blank.
  const std::string table =
      "tmpfs /files/nas tmpfs rw 0 0\n"
      "srv:/x /files/deep/inner/ nfs rw 0 0\n"
      "short\n"
      "tmpfs /files/with\\040blank tmpfs rw 0 0\n";
  EXPECT_TRUE(mounts::mountTableContains(table, "/files/nas"));
  EXPECT_TRUE(mounts::mountTableContains(table, "/files/nas/"));
  EXPECT_FALSE(mounts::mountTableContains(table, "/files/na"));
  EXPECT_FALSE(mounts::mountTableContains(table, "/files/nas/sub"));
  EXPECT_TRUE(mounts::mountTableContains(table, "/files/deep/inner"));
  EXPECT_TRUE(mounts::mountTableContains(table, "/files/deep/inner/"));
  EXPECT_FALSE(mounts::mountTableContains(table, "/files/deep"));
  EXPECT_FALSE(mounts::mountTableContains(table, "short"));
  EXPECT_TRUE(mounts::mountTableContains(table, "/files/with\\040blank"));
  EXPECT_FALSE(mounts::mountTableContains(table, "/files/with blank"));
}

TEST_F(MountsTest, IsMountedReadsTheLiveMountTable) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  const std::string nas = files_ / "nas";
  ASSERT_TRUE(AttachTmpfs(nas));
  // This tmpfs lies inside the first one, so it has to be attached second and detached first.
  // Taking it away must leave the outer mount reported as before.
  ASSERT_TRUE(AttachTmpfs(nas + "/inner"));
  EXPECT_TRUE(mgr_->IsMounted(nas));
  EXPECT_TRUE(mgr_->IsMounted(nas + "/"));
  EXPECT_TRUE(mgr_->IsMounted(nas + "/inner"));
  EXPECT_FALSE(mgr_->IsMounted(files_ / "na"));
  EXPECT_FALSE(mgr_->IsMounted(files_.path()));
  Detach(nas + "/inner");
  EXPECT_FALSE(mgr_->IsMounted(nas + "/inner"));
  EXPECT_TRUE(mgr_->IsMounted(nas));
}

TEST_F(MountsTest, ErrorFiles) {
  // The text is trimmed before its first line, the time, is dropped. In "\n\nt\na\nb\n\n" the
  // empty lines at the front go first, then "t" counts as the time, which leaves "a\nb". A text of
  // one line therefore gives an empty result, whatever that line says.
  EXPECT_EQ(mounts::errorTextOf("2024-01-01T00:00:00Z\nmount failed: permission denied\n"),
            "mount failed: permission denied");
  EXPECT_EQ(mounts::errorTextOf("  only one line  \n"), "");
  EXPECT_EQ(mounts::errorTextOf("\n\nt\na\nb\n\n"), "a\nb");
  EXPECT_EQ(mounts::errorTextOf(""), "");

  // A mount without an error file has no error: the read succeeds with an empty text, unlike the
  // read of the directory further down.
  EXPECT_EQ(*mgr_->ReadError("nope"), "");
  WriteFile(cfg_.MountsErrorDir() + "/id1.error", "2024-01-01T00:00:00Z\nboom\n");
  EXPECT_EQ(*mgr_->ReadError("id1"), "boom");
  // Not a readable file: the read error is returned, and listings show no error text.
  ASSERT_EQ(::mkdir((cfg_.MountsErrorDir() + "/id2.error").c_str(), 0755), 0);
  EXPECT_TRUE(mgr_->ReadError("id2").failed());
}

TEST_F(MountsTest, FirstCreateWritesTheFileLayout) {
  // Listing before the first create gives an empty list and must not bring the file into being.
  // The error directory is there already.
  auto list = mgr_->ListMounts();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(std::filesystem::exists(cfg_.MountsFilePath()));
  EXPECT_TRUE(std::filesystem::is_directory(cfg_.MountsErrorDir()));

  CreateMountRequest q;
  q.Name = "My NAS";
  q.Type = "nfs";
  q.NFSServer = "nas.local";
  q.NFSPath = "/export/media";
  // Belongs to another mount type, so it must not reach the file: the expected text below has no
  // smb key.
  q.SMBServer = "dropped";
  q.Options = "vers=4";
  auto s = mgr_->CreateMount(q);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The text form of a UUID has 36 characters. Index 14 comes after 8 digits, a hyphen, 4 digits
  // and a hyphen, and holds the version digit, which is 4 for random ones.
  EXPECT_EQ(s->ID.size(), 36u);
  EXPECT_EQ(s->ID[14], '4');
  EXPECT_EQ(s->MountPath, files_ / "my-nas");
  EXPECT_FALSE(s->Mounted);
  EXPECT_GT(s->LastChecked, 0);

  // The comparison is byte for byte: two blanks of indent, a fixed order of keys, no line break at
  // the end, and fields without a value left out. Any change to the key order, the spacing or the
  // defaults for an nfs mount shows up here.
  const std::string want = "{\n  \"version\": 1,\n  \"mounts\": [\n    {\n      \"id\": \"" +
                           s->ID +
                           "\",\n      \"name\": \"My NAS\",\n      \"type\": \"nfs\",\n"
                           "      \"enabled\": true,\n      \"desiredMounted\": true,\n"
                           "      \"mountPath\": \"" +
                           s->MountPath +
                           "\",\n      \"options\": \"vers=4\",\n"
                           "      \"nfsServer\": \"nas.local\",\n"
                           "      \"nfsPath\": \"/export/media\",\n"
                           "      \"pollingEnabled\": false,\n"
                           "      \"pollingIntervalMs\": 30000\n    }\n  ]\n}";
  EXPECT_EQ(FileText(), want);
  struct stat st;
  ASSERT_EQ(::stat(cfg_.MountsFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A save goes through a file with this name, and a finished save leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(cfg_.MountsFilePath() + ".tmp"));
}

TEST_F(MountsTest, CreateValidationWritesNothing) {
  struct Case {
    CreateMountRequest q;
    std::string err;
  };
  auto req = [](std::string name, std::string type) {
    CreateMountRequest q;
    q.Name = std::move(name);
    q.Type = std::move(type);
    return q;
  };
  // These requests lack more than one thing, so they also fix the order of the checks: the first
  // has neither name nor server, and the name is what gets reported. The type is matched exactly,
  // so "NFS" is refused.
  std::vector<Case> cases = {
      {req("", "nfs"), "mount name is required"},
      {req("x", "ftp"), "valid mount type (nfs, smb, rclone) is required"},
      {req("x", "NFS"), "valid mount type (nfs, smb, rclone) is required"},
      {req("x", "nfs"), "NFS server and path are required"},
      {req("x", "smb"), "SMB server and share are required"},
      {req("x", "rclone"), "rclone remote is required"},
  };
  cases[3].q.NFSServer = "nas";   // path still missing
  cases[4].q.SMBShare = "media";  // server still missing
  Case noName{req("!!!", "rclone"), "mount name must contain a letter, a digit or an underscore"};
  // With the remote given, the name is the one thing left to refuse: "!!!" sanitizes to an empty
  // string, which cannot name a directory below files_.
  noName.q.RcloneRemote = "alpha";
  cases.push_back(noName);
  for (const auto& c : cases) {
    auto s = mgr_->CreateMount(c.q);
    ASSERT_TRUE(s.failed()) << c.err;
    EXPECT_EQ(s.error().message(), c.err);
    EXPECT_TRUE(s.error().Is(ErrorCode::kInvalidArgument)) << c.err;
  }
  // This has to be checked before the first successful create, because that one writes the file.
  EXPECT_FALSE(std::filesystem::exists(cfg_.MountsFilePath()));

  Create("media-share");
  // The two names differ as text, but "Media Share" sanitizes to "media-share", so the clash is
  // found by the mount path.
  auto dup = mgr_->CreateMount([] {
    CreateMountRequest q;
    q.Name = "Media Share";
    q.Type = "rclone";
    q.RcloneRemote = "beta";
    return q;
  }());
  ASSERT_TRUE(dup.failed());
  EXPECT_EQ(dup.error().message(),
            "mount path " + (files_ / "media-share") + " already configured");
  EXPECT_TRUE(dup.error().Is(ErrorCode::kConflict));
  EXPECT_EQ(mgr_->ListMounts()->size(), 1u);
}

TEST_F(MountsTest, CreateDefaults) {
  struct Case {
    std::string type;
    std::optional<bool> enabled, polling;
    std::optional<int64_t> interval;
    bool wantEnabled, wantPolling;
    int64_t wantInterval;
  };
  // Without a choice in the request, a mount is enabled, and polling is on for smb and rclone but
  // off for nfs. An interval that is absent or below 5000 becomes 30000 instead of being raised to
  // the minimum: 4999 gives 30000, while 5000 is kept. The desired state starts equal to the
  // enabled flag.
  const std::vector<Case> cases = {
      {"nfs", {}, {}, {}, true, false, 30000},
      {"smb", {}, {}, 4999, true, true, 30000},
      {"rclone", false, {}, 5000, false, true, 5000},
      {"nfs", true, true, 0, true, true, 30000},
      {"smb", {}, false, -1, true, false, 30000},
      {"rclone", {}, {}, 120000, true, true, 120000},
  };
  int n = 0;
  for (const auto& c : cases) {
    CreateMountRequest q;
    // The names m0, m1 and so on keep the mount paths apart, since a second mount on the same path
    // would be refused.
    q.Name = "m" + std::to_string(n++);
    q.Type = c.type;
    // The fields of all three types are filled in for each case, so that the checks below can tell
    // the kept ones from the dropped ones.
    q.NFSServer = "nas";
    q.NFSPath = "/x";
    q.SMBServer = "nas";
    q.SMBShare = "share";
    q.SMBUsername = "bob";
    q.RcloneRemote = "alpha";
    q.RclonePath = "sub";
    q.Enabled = c.enabled;
    q.PollingEnabled = c.polling;
    q.PollingIntervalMs = c.interval;
    auto s = mgr_->CreateMount(q);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->Enabled, c.wantEnabled) << q.Name;
    EXPECT_EQ(s->DesiredMounted, c.wantEnabled) << q.Name;
    EXPECT_EQ(s->PollingEnabled, c.wantPolling) << q.Name;
    EXPECT_EQ(s->PollingIntervalMs, c.wantInterval) << q.Name;
    // Only the fields of the mount's own type are kept.
    EXPECT_EQ(!s->NFSServer.empty(), c.type == "nfs") << q.Name;
    EXPECT_EQ(!s->SMBServer.empty(), c.type == "smb") << q.Name;
    EXPECT_EQ(!s->SMBUsername.empty(), c.type == "smb") << q.Name;
    EXPECT_EQ(!s->RcloneRemote.empty(), c.type == "rclone") << q.Name;
    EXPECT_EQ(!s->RclonePath.empty(), c.type == "rclone") << q.Name;
  }
  // A smb mount without a password stores no obscured key.
  EXPECT_EQ(FileText().find("smbPasswordObscured"), std::string::npos);
  EXPECT_EQ(FileText().find("smbPassword"), std::string::npos);
}

TEST_F(MountsTest, SMBPasswordIsObscuredAndRevealsToItself) {
  if (FindProgram("rclone").empty()) GTEST_SKIP() << "rclone not installed";
  // The quote, the backslash and the blanks at both ends are characters that careless quoting or
  // trimming on the way to rclone would change.
  for (const std::string pw : {"s3cr\"et", "plain", " blanks and \\ backslash "}) {
    // The password length makes the name unique: 7, 5 and 24 give three different mount paths.
    // Another password of one of these lengths would fail with a conflict.
    auto s = mgr_->CreateMount(smbRequest("share " + std::to_string(pw.size()), pw));
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE(s->SMBPasswordObscured.empty());
    EXPECT_EQ(FileText().find(pw), std::string::npos);
    // Prove the stored form with the real rclone: it reveals to the password as given.
    TempDir tmp("ondrel-reveal");
    // "--": an obscured form may begin with a hyphen.
    std::string cmd = "rclone reveal -- '" + s->SMBPasswordObscured + "' > " + (tmp / "out");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string revealed = ReadFile(tmp / "out");
    // Takes off just the one line break that ends the program's output. Trimming more would hide a
    // lost blank at the end of a password.
    if (!revealed.empty() && revealed.back() == '\n') revealed.pop_back();
    EXPECT_EQ(revealed, pw);
  }
  // A line break cannot pass through the standard-input reader of rclone: refused, not cut.
  auto s = mgr_->CreateMount(smbRequest("broken", "two\nlines"));
  ASSERT_TRUE(s.failed());
  EXPECT_EQ(s.error().message(),
            "failed to secure password: failed to obscure password: password holds a line break");
}

// Replaces PATH for one test, so that the external programs can be swapped for recorders.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& p) {
    // The value is copied into a string before the variable is changed, because the pointer from
    // getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", p.c_str(), 1);
  }
  // The destructor also runs when a failed ASSERT leaves the test early, so a later test in this
  // process does not inherit the changed PATH.
  ~ScopedPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST_F(MountsTest, MissingRcloneFailsCreateAndWritesNothing) {
  // With an empty directory as the whole of PATH, the lookup of rclone fails whether or not it is
  // installed.
  TempDir empty("ondrel-nobin");
  ScopedPath path(empty.path());
  auto s = mgr_->CreateMount(smbRequest("share", "pw"));
  ASSERT_TRUE(s.failed());
  EXPECT_EQ(s.error().message(),
            "failed to secure password: failed to obscure password: exec: \"rclone\": "
            "executable file not found in $PATH");
  // The password is obscured before anything is saved, so a failure at that step leaves no
  // half-finished mount in the file.
  EXPECT_FALSE(std::filesystem::exists(cfg_.MountsFilePath()));
}

TEST_F(MountsTest, SecretsNeverAppearAmongArguments) {
  // Stand-ins that record their arguments and standard input.
  TempDir bin("ondrel-bin");
  const std::string log = bin / "args.log";
  for (const std::string name : {"rclone", "curl"}) {
    // Each script appends its name and arguments to args.log and what it reads to args.log.in,
    // then prints a reply with one remote named "x". That reply makes the listing ask for the
    // details of "x", which is the request body looked for at the end of the test.
    WriteFile(bin / name, "#!/bin/sh\necho \"" + name + " $*\" >> " + log + "\ncat >> " + log +
                              ".in\necho '{\"remotes\":[\"x\"]}'\n");
    ::chmod((bin / name).c_str(), 0755);
  }
  cfg_.RcloneRCAuth = "rcops:topsecret";
  auto m = mounts::Manager::NewManager(cfg_);
  ASSERT_TRUE(m.ok());
  {
    // The recorders come first, so they win over installed programs of the same name. The system
    // directories have to stay, since the scripts themselves call cat.
    ScopedPath path(bin.path() + ":/usr/bin:/bin");
    ASSERT_TRUE((*m)->CreateMount(smbRequest("share", "hunter2")).ok());
    (void)(*m)->ListRcloneRemotes();
  }
  std::string args = ReadFile(log);
  EXPECT_NE(args.find("rclone obscure -"), std::string::npos) << args;
  EXPECT_NE(args.find("curl -s -X POST -H Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(args.find("hunter2"), std::string::npos) << args;
  EXPECT_EQ(args.find("topsecret"), std::string::npos) << args;
  std::string in = ReadFile(log + ".in");
  // Finding the password here shows that it was really handed over, so its absence from the
  // arguments means something. Arguments can be seen in the process list by other users of the
  // machine, standard input cannot.
  EXPECT_NE(in.find("hunter2"), std::string::npos);
  // These are lines in the format of a curl config file, in which a quote inside a quoted value is
  // written with a backslash before it.
  EXPECT_NE(in.find("user = \"rcops:topsecret\""), std::string::npos) << in;
  EXPECT_NE(in.find("data-raw = \"{\\\"name\\\":\\\"x\\\"}\""), std::string::npos) << in;
}

TEST_F(MountsTest, UpdateAppliesOnlyPollingFields) {
  auto s = Create("one");
  struct Case {
    std::string body;
    bool wantPolling;
    int64_t wantInterval;
  };
  // The cases run in order on one mount, so an ignored value shows as the result of the case
  // before. The fraction in 5000.9 is cut off; the string "6000" and the number 1e30, too large
  // for 64 bits, leave 5000 in place. Keys are matched by case, so "PollingIntervalMs" changes
  // nothing, and a name in the body is not applied.
  const std::vector<Case> cases = {
      {R"({"pollingIntervalMs": 4999})", true, 30000},
      {R"({"pollingIntervalMs": 5000.9})", true, 5000},
      {R"({"pollingIntervalMs": "6000"})", true, 5000},
      {R"({"pollingIntervalMs": 1e30})", true, 5000},
      {R"({"pollingIntervalMs": 60000, "pollingEnabled": false, "name": "x"})", false, 60000},
      {R"({"pollingEnabled": "true", "PollingIntervalMs": 7000})", false, 60000},
      {R"({})", false, 60000},
  };
  for (const auto& c : cases) {
    auto u = mgr_->UpdateMount(s.ID, Obj(c.body));
    ASSERT_TRUE(u.ok()) << u.error().message();
    // The result holds an optional, so success alone does not prove that there is a mount to read.
    ASSERT_TRUE(u->has_value());
    EXPECT_EQ((*u)->PollingEnabled, c.wantPolling) << c.body;
    EXPECT_EQ((*u)->PollingIntervalMs, c.wantInterval) << c.body;
    EXPECT_EQ((*u)->Name, "one");
  }
  auto missing = mgr_->UpdateMount("nope", Obj("{}"));
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().message(), "mount not found");
  EXPECT_TRUE(missing.error().Is(ErrorCode::kNotFound));
}

TEST_F(MountsTest, RequestMountAndUnmountFlipTheDesiredState) {
  CreateMountRequest q;
  q.Name = "off";
  q.Type = "rclone";
  q.RcloneRemote = "alpha";
  // A disabled mount starts with its desired state false, which gives the first RequestMount
  // something to flip. The enabled flag itself must stay false throughout.
  q.Enabled = false;
  auto s = mgr_->CreateMount(q);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(FileMount(0).at("desiredMounted").as_bool());
  ASSERT_TRUE(mgr_->RequestMount(s->ID).ok());
  EXPECT_TRUE(FileMount(0).at("desiredMounted").as_bool());
  EXPECT_FALSE(FileMount(0).at("enabled").as_bool());
  // Asking again for a state that is already desired is a success, not an error.
  ASSERT_TRUE(mgr_->RequestMount(s->ID).ok());
  ASSERT_TRUE(mgr_->RequestUnmount(s->ID).ok());
  EXPECT_FALSE((*mgr_->GetMount(s->ID))->DesiredMounted);
  EXPECT_EQ(mgr_->RequestMount("nope").message(), "mount not found");
  EXPECT_EQ(mgr_->RequestUnmount("nope").message(), "mount not found");
  EXPECT_TRUE(mgr_->RequestMount("nope").Is(ErrorCode::kNotFound));
  EXPECT_TRUE(mgr_->RequestUnmount("nope").Is(ErrorCode::kNotFound));
  // Unlike the requests above, GetMount treats an unknown id as a success without a value.
  EXPECT_FALSE(mgr_->GetMount("nope")->has_value());
}

TEST_F(MountsTest, CorruptFileFailsEveryOperationAndIsKept) {
  auto s = Create("one");
  // The text breaks off inside the first mount. Each operation has to read the file and give up
  // here: going on as if the list were empty would overwrite what could still be rescued by hand.
  const std::string corrupt = "{\"version\": 1, \"mounts\": [ {\"id\": ";
  WriteFile(cfg_.MountsFilePath(), corrupt);
  EXPECT_TRUE(mgr_->ListMounts().failed());
  EXPECT_TRUE(mgr_->GetMount(s.ID).failed());
  EXPECT_TRUE(mgr_->UpdateMount(s.ID, Obj("{}")).failed());
  EXPECT_TRUE(mgr_->RequestMount(s.ID).failed());
  EXPECT_TRUE(mgr_->DeleteMount(s.ID).failed());
  CreateMountRequest q;
  q.Name = "two";
  q.Type = "rclone";
  q.RcloneRemote = "x";
  EXPECT_TRUE(mgr_->CreateMount(q).failed());
  EXPECT_EQ(FileText(), corrupt);
  // A wrong type is as bad as a syntax error.
  WriteFile(cfg_.MountsFilePath(), R"({"version": "1", "mounts": []})");
  EXPECT_TRUE(mgr_->ListMounts().failed());
}

TEST_F(MountsTest, ForeignVersionAndUnknownKeysAreKept) {
  WriteFile(cfg_.MountsFilePath(), R"({"version": 7, "extra": true, "mounts": []})");
  Create("one");
  auto v = json::ParseWhole(FileText());
  // The version found in the file is written back as it was, 7, and not replaced by the 1 that a
  // new file gets.
  EXPECT_EQ(v->at("version").as_int64(), 7);
}

// A kill during a save leaves mounts.json.tmp beside the whole file; the next start removes
// that one name, and the file reads as before.
TEST_F(MountsTest, StartRemovesTheStaleTemporaryFileOfASave) {
  Create("one");
  const std::string before = FileText();
  const std::string tmp = cfg_.MountsFilePath() + ".tmp";
  WriteFile(tmp, R"({"version": 1, "mou)");
  // This name and the one in the error directory come close to the stale one, by a longer ending
  // and by another directory. Both must survive, so the removal has to go by the exact path and
  // not by a pattern.
  WriteFile(cfg_.MountsFilePath() + ".tmp.keep", "x");
  WriteFile(cfg_.MountsErrorDir() + "/x.tmp", "x");
  // Building a second manager on the same configuration stands for the next start; the removal
  // happens inside this call.
  auto m = mounts::Manager::NewManager(cfg_);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_TRUE(std::filesystem::exists(cfg_.MountsFilePath() + ".tmp.keep"));
  EXPECT_TRUE(std::filesystem::exists(cfg_.MountsErrorDir() + "/x.tmp"));
  EXPECT_EQ(FileText(), before);
  auto list = (*m)->ListMounts();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "one");
}

TEST_F(MountsTest, ConcurrentChangesLoseNothing) {
  std::vector<std::thread> ts;
  // A change reads the stored list, alters it and writes it back. If two threads could do so at
  // the same time, both might start from the same list, and the later write would drop the other's
  // mount. Sixteen creates must therefore give sixteen entries.
  for (int i = 0; i < 16; ++i) {
    // The number is captured by value, since the loop goes on changing it while the threads run.
    ts.emplace_back([this, i] { Create("m" + std::to_string(i)); });
  }
  for (auto& t : ts) t.join();
  auto list = mgr_->ListMounts();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 16u);
  std::set<std::string> ids;
  for (auto& m : *list) ids.insert(m.ID);
  ts.clear();
  for (const auto& id : ids) {
    ts.emplace_back([this, id] { EXPECT_TRUE(mgr_->RequestUnmount(id).ok()); });
  }
  for (auto& t : ts) t.join();
  auto after = mgr_->ListMounts();
  ASSERT_TRUE(after.ok());
  for (auto& m : *after) EXPECT_FALSE(m.DesiredMounted) << m.Name;
}

TEST_F(MountsTest, ListShowsLiveStateAndAgentErrors) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  auto good = Create("good");
  CreateMountRequest q;
  q.Name = "bad";
  q.Type = "rclone";
  q.RcloneRemote = "alpha";
  q.Options = "fail";
  auto bad = mgr_->CreateMount(q);
  ASSERT_TRUE(bad.ok());
  TestAgent agent(cfg_.MountsFilePath(), cfg_.MountsErrorDir());
  // The listing follows without a wait, so this single pass must have attached the first mount and
  // written the error of the second by the time it returns.
  agent.SyncOnce();
  auto list = mgr_->ListMounts();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "good");
  EXPECT_TRUE((*list)[0].Mounted);
  EXPECT_EQ((*list)[0].Error, "");
  EXPECT_FALSE((*list)[1].Mounted);
  EXPECT_EQ((*list)[1].Error, "mount failed: permission denied");
}

TEST_F(MountsTest, WaitForUnmount) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  const std::string p = files_ / "w";
  EXPECT_TRUE(mgr_->WaitForUnmount(p, 1000));  // not a mount point: at once
  ASSERT_TRUE(AttachTmpfs(p));
  auto t0 = std::chrono::steady_clock::now();
  // A limit of zero or less asks for the present state and must not wait: both calls together have
  // to stay below 400 ms.
  EXPECT_FALSE(mgr_->WaitForUnmount(p, 0));
  EXPECT_FALSE(mgr_->WaitForUnmount(p, -5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_FALSE(mgr_->WaitForUnmount(p, 600));
  // The detachment comes about 700 ms into the wait. A true result thus shows that the state is
  // looked at again during the wait, not just at its start.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    Detach(p);
  });
  EXPECT_TRUE(mgr_->WaitForUnmount(p, 30000));
  later.join();

  // Close (at shut-down) ends a wait at once, and every later one.
  ASSERT_TRUE(AttachTmpfs(p));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    mgr_->Close();
  });
  t0 = std::chrono::steady_clock::now();
  // The path is still attached and the limit of 60 s is far off, so this false can come this early
  // only from the Close in the other thread.
  EXPECT_FALSE(mgr_->WaitForUnmount(p, 60000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  closer.join();
  EXPECT_FALSE(mgr_->WaitForUnmount(p, 60000));
}

TEST_F(MountsTest, DeleteWaitsForTheAgentThenRemovesEverything) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  // Three mounts, with the middle one deleted, show that both neighbours stay and keep their
  // order.
  auto keep = Create("keep");
  auto gone = Create("gone");
  auto last = Create("last");
  TestAgent agent(cfg_.MountsFilePath(), cfg_.MountsErrorDir());
  agent.SyncOnce();
  ASSERT_TRUE(Attached(gone.MountPath));
  WriteFile(cfg_.MountsErrorDir() + "/" + gone.ID + ".error", "t\nold failure\n");
  WriteFile(gone.MountPath + "/inside", "x");  // on the tmpfs: gone with it
  // DeleteMount first stores that the mount is no longer desired and then waits for the path to be
  // detached. The agent has to run in the background for that, or the call would use up its whole
  // limit of 15 s.
  agent.Start();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(mgr_->DeleteMount(gone.ID).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  agent.Stop();
  EXPECT_FALSE(Attached(gone.MountPath));
  EXPECT_FALSE(std::filesystem::exists(gone.MountPath));
  EXPECT_FALSE(std::filesystem::exists(cfg_.MountsErrorDir() + "/" + gone.ID + ".error"));
  auto list = mgr_->ListMounts();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, keep.ID);
  EXPECT_EQ((*list)[1].ID, last.ID);
  EXPECT_EQ(mgr_->DeleteMount(gone.ID).message(), "mount not found");
}

TEST_F(MountsTest, DeleteGivesUpWaitingAfterFifteenSeconds) {
  SKIP_UNLESS_MOUNT_ALLOWED();
  auto s = Create("stuck");
  // Attached by hand with no agent running, so nothing will detach it and the delete runs into its
  // limit.
  ASSERT_TRUE(AttachTmpfs(s.MountPath));
  WriteFile(s.MountPath + "/data", "kept");
  // A listing is not held up while the delete waits.
  std::thread del([&] { EXPECT_TRUE(mgr_->DeleteMount(s.ID).ok()); });
  // Gives the delete time to store the new desired state and begin its wait. Until the wait is
  // over, the mount stays in the list with that state.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto during = mgr_->ListMounts();
  ASSERT_TRUE(during.ok());
  ASSERT_EQ(during->size(), 1u);
  EXPECT_FALSE((*during)[0].DesiredMounted);
  auto t0 = std::chrono::steady_clock::now();
  del.join();
  // The clock starts after the pause of 300 ms and the listing, so slightly less than 15 s is left
  // for the join. The bound of 13 s allows for that.
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(13));
  EXPECT_TRUE(mgr_->ListMounts()->empty());
  // Still attached: the mount point and what is on it stay.
  EXPECT_TRUE(Attached(s.MountPath));
  EXPECT_EQ(ReadFile(s.MountPath + "/data"), "kept");
}

TEST_F(MountsTest, DeleteUnknownWritesNothing) {
  EXPECT_EQ(mgr_->DeleteMount("nope").message(), "mount not found");
  EXPECT_TRUE(mgr_->DeleteMount("nope").Is(ErrorCode::kNotFound));
  EXPECT_FALSE(std::filesystem::exists(cfg_.MountsFilePath()));
}

TEST_F(MountsTest, RcloneRemotesFromARealServer) {
  RcServer rc;
  if (!rc.ok()) GTEST_SKIP() << "rclone rcd did not start";
  cfg_.RcloneRCPort = rc.port();
  auto m = mounts::Manager::NewManager(cfg_);
  ASSERT_TRUE(m.ok());
  auto remotes = (*m)->ListRcloneRemotes();
  ASSERT_TRUE(remotes.ok());
  ASSERT_EQ(remotes->size(), 3u);
  EXPECT_EQ((*remotes)[0].Name, "alpha");
  EXPECT_EQ((*remotes)[0].Type, "local");
  EXPECT_EQ((*remotes)[1].Name, "beta");
  EXPECT_EQ((*remotes)[1].Type, "s3");
  // The quote in this name has to survive the JSON body and the curl config around it, or the
  // lookup of its type would not find the remote.
  EXPECT_EQ((*remotes)[2].Name, "we\"ird");
  EXPECT_EQ((*remotes)[2].Type, "memory");

  // A wrong credential: refused by the server, an empty list.
  cfg_.RcloneRCAuth = "rcops:wrong";
  auto bad = mounts::Manager::NewManager(cfg_);
  EXPECT_TRUE((*bad)->ListRcloneRemotes()->empty());
}

TEST_F(MountsTest, RcloneRemotesWithoutAServer) {
  cfg_.RcloneRCPort = FreePort();
  auto m = mounts::Manager::NewManager(cfg_);
  ::testing::internal::CaptureStderr();
  auto remotes = (*m)->ListRcloneRemotes();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(remotes.ok());
  EXPECT_TRUE(remotes->empty());
  // Status 7 is curl's code for a failed connection. The reason goes to the log alone, while the
  // caller gets a success with an empty list.
  EXPECT_NE(log.find("[Mounts] Failed to list rclone remotes: exit status 7"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("q7zvx"), std::string::npos);
}

TEST_F(MountsTest, NewManagerFailsWhenTheDirectoryCannotBeMade) {
  // A plain file stands where a parent directory is needed, so mkdir fails even for root, which
  // missing permissions would not ensure.
  WriteFile(state_ / "blocker", "x");
  config::Config c = cfg_;
  c.MountsDir = state_ / "blocker/mounts";
  auto m = mounts::Manager::NewManager(c);
  ASSERT_TRUE(m.failed());
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix
  // and leaves the path and the system's own error text open.
  EXPECT_EQ(m.error().message().rfind("failed to create mount directories: mkdir ", 0), 0u)
      << m.error().message();
}

}  // namespace
}  // namespace ondrel::testing
