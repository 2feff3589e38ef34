#include "ops/fsops.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/base64.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "jobs/host.hpp"
#include "jobs/proctree.hpp"
#include "link/rpc.hpp"
#include "peers/support.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

json ok(const rpc::RpcResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *r : json();
}

std::string error_of(const rpc::RpcResult& r) {
  EXPECT_FALSE(r.has_value()) << r->dump();
  return r ? std::string() : r.error();
}

void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string slurp(const fs::path& p) { return *common::read_file(p); }

const std::string kNoEntry = "ENOENT: No such file or directory (os error 2)";
const std::string kBadName = std::string("bad\xff") + "name";
const std::string kBadNameText = "bad\xEF\xBF\xBDname";

// ---------------------------------------------------------------- parameters

TEST(FsopsParams, MissingOrMistypedParametersNameTheKey) {
  using Handler = rpc::RpcResult (*)(const json&);
  struct Case {
    Handler fn;
    json params;
    std::string error;
  } cases[] = {
      {fsops::list_files, json::object(), "missing abs_path"},
      {fsops::list_files, {{"abs_path", 5}}, "missing abs_path"},
      {fsops::list_files, json::array({"/tmp"}), "missing abs_path"},
      {fsops::list_files, nullptr, "missing abs_path"},
      {fsops::find_files, {{"pattern", "x"}}, "missing abs_root"},
      {fsops::find_files, {{"abs_root", "/tmp"}}, "missing pattern"},
      {fsops::find_files, {{"abs_root", "/tmp"}, {"pattern", 1}}, "missing pattern"},
      {fsops::stat, {{"path", nullptr}}, "missing path"},
      {fsops::dir_size, {{"path", json::object()}}, "missing path"},
      {fsops::make_dir, {{"abs_path", "/tmp"}}, "missing path"},
      {fsops::remove, {{"path", true}}, "missing path"},
      {fsops::upload_file, {{"content_b64", ""}}, "missing abs_path"},
      {fsops::download_file, {{"path", "/tmp/x"}}, "missing abs_path"},
      {fsops::os_open, {{"path", 3}}, "missing path"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.fn(c.params)), c.error) << c.params.dump();
}

TEST(FsopsParams, PathWithNulByteIsRefusedNotTruncated) {
  TempDir dir;
  put(dir / "a", "x");
  std::string sneaky = (dir / "a").native() + std::string("\0/ignored", 9);
  EXPECT_EQ(error_of(fsops::stat({{"path", sneaky}})), "Invalid argument (os error 22)");
  EXPECT_EQ(error_of(fsops::remove({{"path", sneaky}})), "Invalid argument (os error 22)");
  EXPECT_TRUE(fs::exists(dir / "a"));
}

TEST(FsopsErrors, NotFoundGetsPrefixOthersDoNot) {
  EXPECT_EQ(fsops::io_error_text(ENOENT), kNoEntry);
  EXPECT_EQ(fsops::io_error_text(ENOTDIR), "Not a directory (os error 20)");
  EXPECT_EQ(fsops::io_error_text(common::SysError{"open", EACCES}), "Permission denied (os error 13)");
}

// ---------------------------------------------------------------- list_files

TEST(ListFiles, ReportsTypesSizesAndLinksFromTheListing) {
  TempDir dir;
  put(dir / "file.txt", "12345");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "folder_link");
  fs::create_symlink(dir / "file.txt", dir / "file_link");
  put(dir / kBadName, "");

  json r = ok(fsops::list_files({{"abs_path", dir.path().native()}}));
  auto entries = r["entries"];
  std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
  json expected = json::array({
      {{"is_dir", false}, {"name", kBadNameText}, {"size", 0}},
      {{"is_dir", false}, {"name", "file.txt"}, {"size", 5}},
      {{"is_dir", false}, {"name", "file_link"}, {"size", nullptr}},
      {{"is_dir", true}, {"name", "folder"}, {"size", nullptr}},
      {{"is_dir", false}, {"name", "folder_link"}, {"size", nullptr}},
  });
  EXPECT_EQ(entries, expected);
}

TEST(ListFiles, EmptyFolderFileAndMissingPath) {
  TempDir dir;
  put(dir / "file", "x");
  fs::create_directory(dir / "empty");
  EXPECT_EQ(ok(fsops::list_files({{"abs_path", (dir / "empty").native()}})), json::parse(R"({"entries":[]})"));
  EXPECT_EQ(error_of(fsops::list_files({{"abs_path", (dir / "file").native()}})), "Not a directory (os error 20)");
  EXPECT_EQ(error_of(fsops::list_files({{"abs_path", (dir / "missing").native()}})), kNoEntry);
}

TEST(ListFiles, FilesRemovedDuringTheListingAreSkippedNotFailed) {
  TempDir dir;
  constexpr int kFiles = 4000;
  for (int i = 0; i < kFiles; ++i) put(dir / ("f" + std::to_string(i)), "abc");
  std::atomic<bool> done{false};
  std::thread remover([&] {
    for (int i = 0; i < kFiles; ++i) ::unlink((dir / ("f" + std::to_string(i))).c_str());
    done = true;
  });
  // Every answer while files vanish is whole: each entry it names carries its size.
  std::string broken;
  for (int calls = 0; broken.empty() && (!done || calls == 0); ++calls) {
    auto r = fsops::list_files({{"abs_path", dir.path().native()}});
    if (!r) broken = r.error();
    else
      for (const auto& e : (*r)["entries"])
        if (e["size"] != 3) broken = e.dump();
  }
  remover.join();
  EXPECT_EQ(broken, "");
}

// ---------------------------------------------------------------- find_files

std::vector<std::string> found(const json& r) {
  std::vector<std::string> paths;
  for (const auto& m : r["matches"]) paths.push_back(m["path"]);
  return paths;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class FindFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    put(dir / "top_pat.txt", "");
    put(dir / "other.txt", "");
    put(dir / "sub" / "deep_pat", "");
    put(dir / "pat_folder" / "inside.txt", "");
    put(dir / "target" / "hidden_pat", "");
    fs::create_directory_symlink(dir / "target", dir / "pat_dirlink");
    fs::create_symlink(dir / "other.txt", dir / "pat_filelink");
    put(dir / kBadName, "");
  }
  std::string root() const { return dir.path().native(); }
  std::string at(const std::string& rel) const { return root() + "/" + rel; }
  TempDir dir;
};

TEST_F(FindFiles, MatchesFilesAndLinksByNameNeverFolders) {
  auto r = ok(fsops::find_files({{"abs_root", root()}, {"pattern", "pat"}}));
  // "pat_folder" is searched but not listed; the folder link is tested by its
  // name and not entered, so "target/hidden_pat" is found once, via "target".
  EXPECT_EQ(sorted(found(r)),
            sorted({at("top_pat.txt"), at("sub/deep_pat"), at("target/hidden_pat"), at("pat_dirlink"),
                    at("pat_filelink")}));
}

TEST_F(FindFiles, EmptyPatternListsEveryFileAndLink) {
  auto r = ok(fsops::find_files({{"abs_root", root()}, {"pattern", ""}}));
  EXPECT_EQ(sorted(found(r)),
            sorted({at("top_pat.txt"), at("other.txt"), at("sub/deep_pat"), at("pat_folder/inside.txt"),
                    at("target/hidden_pat"), at("pat_dirlink"), at("pat_filelink"), at(kBadNameText)}));
}

TEST_F(FindFiles, PatternIsCaseSensitiveAndMatchesLossyNames) {
  EXPECT_EQ(found(ok(fsops::find_files({{"abs_root", root()}, {"pattern", "PAT"}}))), std::vector<std::string>{});
  EXPECT_EQ(found(ok(fsops::find_files({{"abs_root", root()}, {"pattern", "\xEF\xBF\xBDn"}}))),
            std::vector<std::string>{at(kBadNameText)});
}

TEST_F(FindFiles, FilesOfAFolderComeBeforeThoseBelowIt) {
  auto paths = found(ok(fsops::find_files({{"abs_root", root()}, {"pattern", "_pat"}})));
  auto pos = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), at(p)) - paths.begin(); };
  EXPECT_LT(pos("top_pat.txt"), pos("sub/deep_pat"));
  EXPECT_LT(pos("top_pat.txt"), pos("target/hidden_pat"));
}

TEST_F(FindFiles, MissingRootFindsNothingAndTrailingSlashIsNotDoubled) {
  EXPECT_EQ(ok(fsops::find_files({{"abs_root", at("missing")}, {"pattern", ""}})),
            json::parse(R"({"matches":[]})"));
  EXPECT_EQ(found(ok(fsops::find_files({{"abs_root", root() + "/sub/"}, {"pattern", "deep"}}))),
            std::vector<std::string>{at("sub/deep_pat")});
}

TEST_F(FindFiles, RootThatIsALinkToAFolderIsSearched) {
  EXPECT_EQ(found(ok(fsops::find_files({{"abs_root", at("pat_dirlink")}, {"pattern", "hidden"}}))),
            std::vector<std::string>{at("pat_dirlink/hidden_pat")});
}

// ---------------------------------------------------------------- fs.stat, fs.dir_size

TEST(Stat, FollowsLinksAndReportsMissingAsAbsent) {
  TempDir dir;
  put(dir / "f", "hello");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "f", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string path;
    json expected;
  } cases[] = {
      {(dir / "f").native(), {{"exists", true}, {"is_dir", false}, {"size", 5}}},
      {(dir / "d").native(), {{"exists", true}, {"is_dir", true}, {"size", 0}}},
      {(dir / "link").native(), {{"exists", true}, {"is_dir", false}, {"size", 5}}},
      {(dir / "missing").native(), {{"exists", false}, {"is_dir", false}, {"size", 0}}},
      {(dir / "dangling").native(), {{"exists", false}, {"is_dir", false}, {"size", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(fsops::stat({{"path", c.path}})), c.expected) << c.path;
  EXPECT_EQ(error_of(fsops::stat({{"path", (dir / "f" / "x").native()}})), "Not a directory (os error 20)");
}

TEST(DirSize, CountsFilesAndLinksThemselvesNotTargets) {
  TempDir dir;
  put(dir / "tree" / "a", std::string(1000, 'a'));
  put(dir / "tree" / "sub" / "deeper" / "b", std::string(234, 'b'));
  put(dir / "big", std::string(50000, 'x'));
  fs::create_symlink(dir / "big", dir / "tree" / "link");  // counts strlen(target)
  fs::create_directory_symlink(dir.path(), dir / "tree" / "loop");
  const auto link_size = (dir / "big").native().size() + dir.path().native().size();

  struct Case {
    fs::path path;
    std::uint64_t bytes;
  } cases[] = {
      {dir / "tree", 1000 + 234 + link_size},
      {dir / "big", 50000},
      {dir / "missing", 0},
      {dir / "tree" / "link", (dir / "big").native().size()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::walk_dir_size(c.path), c.bytes) << c.path;
    EXPECT_EQ(ok(fsops::dir_size({{"path", c.path.native()}})), (json{{"bytes", c.bytes}}));
  }
}

// ---------------------------------------------------------------- fs.make_dir, fs.remove

TEST(MakeDir, CreatesParentsAcceptsExistingRefusesFiles) {
  TempDir dir;
  put(dir / "file", "x");
  EXPECT_EQ(ok(fsops::make_dir({{"path", (dir / "a" / "b" / "c").native()}})), json::object());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_EQ(ok(fsops::make_dir({{"path", (dir / "a" / "b").native() + "/"}})), json::object());
  EXPECT_EQ(error_of(fsops::make_dir({{"path", (dir / "file").native()}})), "File exists (os error 17)");
  EXPECT_EQ(error_of(fsops::make_dir({{"path", (dir / "file" / "sub").native()}})), "Not a directory (os error 20)");
}

TEST(Remove, RemovesWhatIsThereAndOnlyThat) {
  TempDir dir;
  put(dir / "readonly", "x");
  ::chmod((dir / "readonly").c_str(), 0444);
  put(dir / "tree" / "a" / "b", "x");
  put(dir / "kept" / "inner", "x");
  fs::create_directory_symlink(dir / "kept", dir / "dirlink");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  for (const char* name : {"readonly", "tree", "dirlink", "dangling", "missing"}) {
    EXPECT_EQ(ok(fsops::remove({{"path", (dir / name).native()}})), json::object()) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_TRUE(fs::exists(dir / "kept" / "inner"));
  EXPECT_EQ(error_of(fsops::remove({{"path", (dir / "kept" / "inner" / "x").native()}})),
            "Not a directory (os error 20)");
}

// ---------------------------------------------------------------- upload_file

TEST(Base64, StrictDecodingErrorsAreTheDocumentedTexts) {
  struct Case {
    std::string input;
    std::string error;  // empty: decodes to `bytes`
    std::string bytes;
  } cases[] = {
      {"", "", ""},
      {"aGk=", "", "hi"},
      {"aGVsbG8=", "", "hello"},
      {"aGVsbA==", "", "hell"},
      {"AP8A", "", std::string("\0\xff\0", 3)},
      {"aGk", "Invalid padding", ""},
      {"aGVsbA=", "Invalid padding", ""},
      {"aGk==", "Invalid padding", ""},
      {"aGVs====", "Invalid padding", ""},
      {"=", "Invalid padding", ""},
      {"aGk!", "Invalid symbol 33, offset 3.", ""},
      {"aG k=", "Invalid symbol 32, offset 2.", ""},
      {"aGVs\nbA==", "Invalid symbol 10, offset 4.", ""},
      {"aGVsbA-_", "Invalid symbol 45, offset 6.", ""},
      {"QQ==QQ==", "Invalid symbol 61, offset 2.", ""},
      {"Q", "Invalid input length: 1", ""},
      {"aGVsb", "Invalid input length: 5", ""},
      {"aGVsb===", "Invalid input length: 5", ""},
      {"aGl=", "Invalid last symbol 108, offset 2.", ""},
      {"QR==", "Invalid last symbol 82, offset 1.", ""},
  };
  for (const auto& c : cases) {
    auto r = fsops::base64_decode(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.bytes) << c.input;
      EXPECT_EQ(common::base64_encode(c.bytes), c.input);
    } else {
      EXPECT_EQ(r ? std::string("decoded") : r.error(), c.error) << c.input;
    }
  }
}

TEST(UploadFile, WritesDecodedBytesCreatingParents) {
  TempDir dir;
  auto file = dir / "new" / "deep" / "two.bin";
  EXPECT_EQ(ok(fsops::upload_file({{"abs_path", file.native()}, {"content_b64", "AP8="}})), json::object());
  EXPECT_EQ(slurp(file), std::string("\0\xff", 2));
  EXPECT_EQ(ok(fsops::upload_file({{"abs_path", file.native()}, {"content_b64", ""}})), json::object());
  EXPECT_EQ(slurp(file), "");
  // Only the file itself is in the folder: no temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(UploadFile, ParentsComeBeforeTheContentIsChecked) {
  TempDir dir;
  auto file = dir / "made" / "f";
  EXPECT_EQ(error_of(fsops::upload_file({{"abs_path", file.native()}})), "missing content_b64");
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  EXPECT_EQ(error_of(fsops::upload_file({{"abs_path", file.native()}, {"content_b64", "aGk"}})), "Invalid padding");
  EXPECT_FALSE(fs::exists(file));
}

TEST(UploadFile, ReplacingKeepsPermissionsAndWritesThroughLinks) {
  TempDir dir;
  put(dir / "script.sh", "old");
  ::chmod((dir / "script.sh").c_str(), 0750);
  fs::create_symlink(dir / "script.sh", dir / "link.sh");
  EXPECT_EQ(ok(fsops::upload_file({{"abs_path", (dir / "link.sh").native()}, {"content_b64", "bmV3"}})),
            json::object());
  EXPECT_TRUE(fs::is_symlink(dir / "link.sh"));
  EXPECT_EQ(slurp(dir / "script.sh"), "new");
  struct stat st {};
  ::stat((dir / "script.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// What a plain write of the file would keep, kept: other names of the file,
// its owner and its extended attributes. A lone file of our own is still
// replaced whole (a new inode), so readers never see half of it.
TEST(UploadFile, ReplacingKeepsWhatAWriteKeeps) {
  TempDir dir;
  struct stat st {};
  auto inode = [&](const fs::path& p) { return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0; };
  auto upload = [](const fs::path& p, std::string_view text) {
    return ok(fsops::upload_file({{"abs_path", p.native()}, {"content_b64", common::base64_encode(text)}}));
  };

  put(dir / "plain", "old");
  const ino_t before = inode(dir / "plain");
  upload(dir / "plain", "new");
  EXPECT_EQ(slurp(dir / "plain"), "new");
  EXPECT_NE(inode(dir / "plain"), before);

  put(dir / "linked", "old content");
  fs::create_hard_link(dir / "linked", dir / "other-name");
  upload(dir / "linked", "new");
  EXPECT_EQ(slurp(dir / "other-name"), "new") << "the file's other name sees the write";
  EXPECT_EQ(slurp(dir / "linked"), "new");

  put(dir / "theirs", "old");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0640), 0);
  upload(dir / "theirs", "new");
  ASSERT_EQ(::stat((dir / "theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(slurp(dir / "theirs"), "new");

  put(dir / "tagged", "old content");
  if (::setxattr((dir / "tagged").c_str(), "user.origin", "web", 3, 0) == 0) {
    upload(dir / "tagged", "new");
    char value[8] = {};
    EXPECT_EQ(::getxattr((dir / "tagged").c_str(), "user.origin", value, sizeof value), 3);
    EXPECT_STREQ(value, "web");
    EXPECT_EQ(slurp(dir / "tagged"), "new") << "shorter content leaves no old tail";
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5) << "no temporary left";
}

// Runs `call` in a child process as the user "nobody" and returns its error
// text ("" for success): these tests run as root, whom no file refuses.
std::string as_nobody(const std::function<rpc::RpcResult()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto r = call();
    std::string text = r ? "" : r.error();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return text;
}

TEST(UploadFile, AUserWritesWhatTheUserMayWriteAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto upload = [](const fs::path& p) {
    return [p] { return fsops::upload_file({{"abs_path", p.native()}, {"content_b64", "bmV3"}}); };
  };

  // A file of the user's own in a folder only root may change.
  put(dir / "shared" / "mine", "old");
  ASSERT_EQ(::chown((dir / "shared" / "mine").c_str(), 65534, 65534), 0);
  EXPECT_EQ(as_nobody(upload(dir / "shared" / "mine")), "");
  EXPECT_EQ(slurp(dir / "shared" / "mine"), "new");

  // A read-only file in the user's own folder is refused, as a write is.
  put(dir / "own" / "locked", "old");
  ASSERT_EQ(::chown((dir / "own").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / "own" / "locked").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir / "own" / "locked").c_str(), 0444), 0);
  EXPECT_EQ(as_nobody(upload(dir / "own" / "locked")), "Permission denied (os error 13)");
  EXPECT_EQ(slurp(dir / "own" / "locked"), "old");
}

TEST(UploadFile, FolderInTheWayIsTheError) {
  TempDir dir;
  fs::create_directory(dir / "d");
  EXPECT_EQ(error_of(fsops::upload_file({{"abs_path", (dir / "d").native()}, {"content_b64", "aGk="}})),
            "Is a directory (os error 21)");
}

// The answer of `call`, or a failure when it holds its thread for more than
// 10 s; `release` then lets it end so that the test can go on.
rpc::RpcResult answer_soon(const std::function<rpc::RpcResult()>& call, const std::function<void()>& release) {
  auto answer = std::async(std::launch::async, call);
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the call held its thread";
    release();
  }
  return answer.get();
}

// Targets that are not plain files, or that a plain name does not reach: each
// answers at once, the bytes land where an editor would put them, and the
// path itself (pipe, socket, link) stays what it was.
TEST(UploadFile, TargetsOtherThanAPlainFileAnswerAtOnceAndKeepWhatIsThere) {
  proctree::init_process();  // a pipe whose reader has gone fails the write, as in the program
  TempDir dir;
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  common::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const fs::path sock_path = dir / "sock";
  ASSERT_LT(sock_path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_directory(dir / "sub");
  fs::create_symlink("/dev/null", dir / "to_device");
  fs::create_symlink("sub/made", dir / "dangling");  // relative to the link's folder
  fs::create_symlink("sub/chained", dir / "dangling2");
  fs::create_symlink(dir / "dangling2", dir / "chain");
  fs::create_symlink(dir / "nowhere" / "f", dir / "dangling_far");
  fs::create_symlink("loop_b", dir / "loop_a");
  fs::create_symlink("loop_a", dir / "loop_b");
  fs::create_symlink("self", dir / "self");
  const std::string ascii_255(255, 'n');
  std::string utf8_255 = "x";
  for (int i = 0; i < 127; ++i) utf8_255 += "\xC3\xA9";
  const std::string old_255(255, 'o');
  put(dir / "sub" / old_255, "old content");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub" / old_255).c_str(), &st), 0);
  const ino_t old_inode = st.st_ino;

  struct Case {
    fs::path path;
    std::string error;  // "": written
    fs::path written;   // where the bytes land
  } cases[] = {
      {fifo, "cannot write to a pipe that nobody reads", {}},
      {sock_path, "cannot write to a socket", {}},
      {"/dev/null", "cannot write to a device", {}},
      {dir / "to_device", "cannot write to a device", {}},
      {dir / "dangling", "", dir / "sub" / "made"},
      {dir / "chain", "", dir / "sub" / "chained"},
      {dir / "dangling_far", kNoEntry, {}},
      {dir / "loop_a", loop, {}},
      {dir / "self", loop, {}},
      {dir / ascii_255, "", dir / ascii_255},
      {dir / utf8_255, "", dir / utf8_255},
      {dir / "sub" / old_255, "", dir / "sub" / old_255},
  };
  for (const auto& c : cases) {
    const bool existed = ::lstat(c.path.c_str(), &st) == 0;
    const mode_t type = st.st_mode & S_IFMT;
    auto r = answer_soon([&] { return fsops::upload_file({{"abs_path", c.path.native()}, {"content_b64", "aGk="}}); },
                         [&] { common::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); });
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.path;
    if (!c.written.empty()) {
      EXPECT_EQ(fs::exists(c.written) ? slurp(c.written) : "(missing)", "hi") << c.path;
    }
    if (existed) {
      EXPECT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
      EXPECT_EQ(st.st_mode & S_IFMT, type) << c.path << " changed its kind";
    }
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  ASSERT_EQ(::stat((dir / "sub" / old_255).c_str(), &st), 0);
  EXPECT_NE(st.st_ino, old_inode) << "a long name is still replaced whole";
  for (const auto& folder : {dir.path(), dir / "sub"})
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_NE(e.path().extension(), ".tmp") << "temporary left: " << e.path();
}

// A pipe with a reader gets the bytes; one whose reader stops taking them
// ends the call instead of holding it.
TEST(UploadFile, PipesAreWrittenWhileTheirReaderReads) {
  proctree::init_process();
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  const json params{{"abs_path", fifo.native()}, {"content_b64", common::base64_encode(bytes)}};

  common::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  std::string got;
  std::thread drain([&] {
    // Until a writer comes, the pipe reads as ended; poll waits for its bytes.
    char buf[65536];
    pollfd p{reader.get(), POLLIN, 0};
    while (got.size() < bytes.size() && ::poll(&p, 1, 20000) > 0) {
      ssize_t n = ::read(reader.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto r = answer_soon([&] { return fsops::upload_file(params); }, [] {});
  drain.join();
  EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(got == bytes) << got.size() << " bytes came through";

  // The reader holds the pipe open and reads nothing.
  auto stalled = answer_soon([&] { return fsops::upload_file(params); }, [&] { reader.reset(); });
  EXPECT_EQ(stalled ? "" : stalled.error(), "the pipe's reader took nothing for 2 s");
}

// ---------------------------------------------------------------- download_file

TEST(DownloadFile, WholeFileAndRanges) {
  TempDir dir;
  put(dir / "f", "hello world");  // 11 bytes
  const std::string path = (dir / "f").native();
  auto b64 = [](std::string_view s) { return common::base64_encode(s); };
  struct Case {
    json extra;
    json expected;
  } cases[] = {
      {json::object(), {{"content_b64", b64("hello world")}}},
      {{{"length", 5}}, {{"content_b64", b64("hello")}, {"size", 11}}},
      {{{"length", 5}, {"offset", 6}}, {{"content_b64", b64("world")}, {"size", 11}}},
      {{{"length", 100}, {"offset", 6}}, {{"content_b64", b64("world")}, {"size", 11}}},
      {{{"length", 0}}, {{"content_b64", ""}, {"size", 11}}},
      {{{"length", 5}, {"offset", 11}}, {{"content_b64", ""}, {"size", 11}}},
      {{{"length", 5}, {"offset", 1000}}, {{"content_b64", ""}, {"size", 11}}},
      // A huge length reads what is there; it must not reserve that much memory.
      {{{"length", std::uint64_t{1} << 62}}, {{"content_b64", b64("hello world")}, {"size", 11}}},
      {{{"length", UINT64_MAX}, {"offset", 10}}, {{"content_b64", b64("d")}, {"size", 11}}},
      // Anything but a non-negative integer counts as absent.
      {{{"length", -1}}, {{"content_b64", b64("hello world")}}},
      {{{"length", "10"}}, {{"content_b64", b64("hello world")}}},
      {{{"length", 2.5}}, {{"content_b64", b64("hello world")}}},
      {{{"length", 3}, {"offset", -4}}, {{"content_b64", b64("hel")}, {"size", 11}}},
      {{{"length", 3}, {"offset", "4"}}, {{"content_b64", b64("hel")}, {"size", 11}}},
  };
  for (const auto& c : cases) {
    json params = c.extra;
    params["abs_path"] = path;
    EXPECT_EQ(ok(fsops::download_file(params)), c.expected) << c.extra.dump();
  }
}

TEST(DownloadFile, Failures) {
  TempDir dir;
  fs::create_directory(dir / "d");
  EXPECT_EQ(error_of(fsops::download_file({{"abs_path", (dir / "missing").native()}})), kNoEntry);
  EXPECT_EQ(error_of(fsops::download_file({{"abs_path", (dir / "d").native()}})), "Is a directory (os error 21)");
  EXPECT_EQ(error_of(fsops::download_file({{"abs_path", (dir / "missing").native()}, {"length", 1}})), kNoEntry);
}

TEST(DownloadFile, FilesWithoutASizeAreReadToTheEnd) {
  auto r = ok(fsops::download_file({{"abs_path", "/proc/self/status"}}));
  auto text = fsops::base64_decode(r["content_b64"].get<std::string>());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Pid:"), std::string::npos);
}

// Files that claim no size (/proc) are read as far as "length" asks, and an
// offset no file can reach reads nothing rather than failing.
TEST(DownloadFile, UnsizedFilesWithLengthAndOffsetsFarPastTheEnd) {
  TempDir dir;
  put(dir / "f", "hello world");
  const std::string file = (dir / "f").native();
  const std::string version = slurp("/proc/version");
  ASSERT_GT(version.size(), 14u);
  struct Case {
    std::string path;
    std::uint64_t length;
    std::uint64_t offset;
    std::string content;
    std::uint64_t size;
  } cases[] = {
      {"/proc/version", 4096, 0, version, 0},
      {"/proc/version", 7, 6, version.substr(6, 7), 0},
      {"/proc/self/status", 5, 0, "Name:", 0},
      {"/dev/zero", 10, 0, std::string(10, '\0'), 0},
      {"/proc/version", 10, std::uint64_t{1} << 63, "", 0},
      {file, 5, std::uint64_t{1} << 62, "", 11},
      {file, 5, std::uint64_t{1} << 63, "", 11},
      {file, 5, UINT64_MAX, "", 11},
  };
  for (const auto& c : cases) {
    auto r = fsops::download_file({{"abs_path", c.path}, {"length", c.length}, {"offset", c.offset}});
    EXPECT_EQ(r ? *r : json(r.error()), (json{{"content_b64", common::base64_encode(c.content)}, {"size", c.size}}))
        << c.path << " offset " << c.offset;
  }
}

// Devices and pipes have no size to go by: endless ones are cut off with an
// error, silent ones end the call instead of holding it.
TEST(DownloadFile, FilesWithoutAnEndOrWithoutDataAreRefusedNotWaitedFor) {
  TempDir dir;
  const std::string fifo = (dir / "fifo").native();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A writer that holds the pipe open and never writes; closing it ends a
  // read that would otherwise wait for ever.
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "no size known in advance and more than 64 MiB"},
      {fifo, "no data within 2 s"},
  };
  for (const auto& c : cases) {
    auto call = std::async(std::launch::async, [&] { return fsops::download_file({{"abs_path", c.path}}); });
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << " held the call";
      ::close(writer);
      writer = -1;
    }
    auto r = call.get();
    EXPECT_EQ(r ? r->dump() : r.error(), c.error) << c.path;
  }
  if (writer >= 0) ::close(writer);
  EXPECT_EQ(ok(fsops::download_file({{"abs_path", "/dev/null"}})), (json{{"content_b64", ""}}));
  // No writer at all is an empty pipe.
  EXPECT_EQ(ok(fsops::download_file({{"abs_path", fifo}})), (json{{"content_b64", ""}}));
}

TEST(DownloadFile, UploadThenDownloadRoundTripsEveryByte) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  const std::string path = (dir / "bin").native();
  ok(fsops::upload_file({{"abs_path", path}, {"content_b64", common::base64_encode(bytes)}}));
  auto r = ok(fsops::download_file({{"abs_path", path}}));
  EXPECT_EQ(*fsops::base64_decode(r["content_b64"].get<std::string>()), bytes);
}

// Files are read and encoded in pieces: every size around the piece and group
// borders, whole and from an odd offset, and a pipe written in uneven bursts,
// give the base64 of the bytes themselves.
TEST(DownloadFile, PieceByPieceEncodingMatchesTheWhole) {
  TempDir dir;
  std::string bytes;
  for (int i = 0; i < 3 * 65536 * 2 + 5; ++i) bytes.push_back(static_cast<char>(i * 2654435761u >> 11));
  const std::string path = (dir / "bin").native();
  for (std::size_t size : {0, 1, 2, 3, 4, 196607, 196608, 196609, 393217, 393221}) {
    const std::string content = bytes.substr(0, size);
    put(dir / "bin", content);
    auto whole = ok(fsops::download_file({{"abs_path", path}}));
    EXPECT_EQ(whole, (json{{"content_b64", common::base64_encode(content)}})) << size;
    const std::size_t offset = std::min<std::size_t>(size, 7);
    auto range = ok(fsops::download_file({{"abs_path", path}, {"offset", offset}, {"length", 300000}}));
    EXPECT_EQ(range["content_b64"], common::base64_encode(content.substr(offset, 300000))) << size;
  }

  const std::string fifo = (dir / "fifo").native();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::thread feed([&] {
    std::size_t at = 0;
    for (std::size_t burst : {1, 2, 65537, 4, 100000, 5, 131071}) {
      (void)!::write(writer, bytes.data() + at, burst);
      at += burst;
      // Each burst is read on its own: the next waits for an empty pipe.
      testing_support::eventually([&] {
        int queued = 0;
        return ::ioctl(writer, FIONREAD, &queued) != 0 || queued == 0;
      });
    }
    ::close(writer);
  });
  auto piped = ok(fsops::download_file({{"abs_path", fifo}}));
  feed.join();
  EXPECT_EQ(piped["content_b64"], common::base64_encode(bytes.substr(0, 1 + 2 + 65537 + 4 + 100000 + 5 + 131071)));
}

// ---------------------------------------------------------------- os.open

TEST(OsOpen, RefusesRelativeAndMissingPaths) {
  EXPECT_EQ(error_of(fsops::os_open({{"path", "docs/readme.md"}})), "path must be absolute: docs/readme.md");
  EXPECT_EQ(error_of(fsops::os_open({{"path", ""}})), "path must be absolute: ");
  TempDir dir;
  EXPECT_EQ(error_of(fsops::os_open({{"path", (dir / "missing").native()}})), kNoEntry);
}

// The system's default handlers come from XDG folders that the test owns: a
// folder handler that records what it was asked to open, and nothing else.
class OsOpenWithHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    auto data = xdg / "data";
    auto config = xdg / "config";
    put(xdg / "handler.sh", "#!/bin/sh\nprintf '%s' \"$1\" > " + (xdg / "opened.tmp").native() + " && mv " +
                                (xdg / "opened.tmp").native() + " " + (xdg / "opened").native() + "\n");
    ::chmod((xdg / "handler.sh").c_str(), 0755);
    put(data / "applications" / "zorbu-test-files.desktop",
        "[Desktop Entry]\nType=Application\nName=Test files\nExec=" + (xdg / "handler.sh").native() +
            " %f\nMimeType=inode/directory;\n");
    put(config / "mimeapps.list", "[Default Applications]\ninode/directory=zorbu-test-files.desktop\n");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
  }

  std::string wait_for_opened() {
    testing_support::eventually([&] { return fs::exists(xdg / "opened"); }, std::chrono::seconds(10));
    return fs::exists(xdg / "opened") ? slurp(xdg / "opened") : "(handler never ran)";
  }

  TempDir xdg;
  TempDir target;
};

TEST_F(OsOpenWithHandler, FolderOpensInTheDefaultHandlerAndFilesWithoutOneReportWhy) {
  fs::create_directory(target / "my folder");
  const std::string folder = (target / "my folder").native();
  EXPECT_EQ(ok(fsops::os_open({{"path", folder}})), (json{{"opened", true}}));
  EXPECT_EQ(wait_for_opened(), folder);

  put(target / "notes.zorbu-unknown", std::string("\x01\x02\x03", 3));
  json r = ok(fsops::os_open({{"path", (target / "notes.zorbu-unknown").native()}}));
  EXPECT_EQ(r["opened"], false);
  EXPECT_FALSE(r["error"].get<std::string>().empty());
}

// ---------------------------------------------------------------- dispatcher

TEST(Dispatch, FileMethodsAndSysInfoAreServedByName) {
  proctree::init_process();
  TempDir dir;
  auto host = std::make_shared<host::Host>(dir / "runtime", dir / "bin");
  auto call = [&](std::string_view method, const json& params) {
    return rpc::dispatch_rpc(method, params, dir.path(), host);
  };
  const std::string missing = (dir / "missing").native();
  const std::string long_name = (dir / std::string(255, 'n')).native();
  fs::create_symlink("made_through", dir / "dangling");
  common::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "sock").c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    const char* method;
    json params;
    json result;        // null: an error is expected
    std::string error;
  } cases[] = {
      {"fs.stat", {{"path", missing}}, {{"exists", false}, {"is_dir", false}, {"size", 0}}, ""},
      {"fs.remove", {{"path", missing}}, json::object(), ""},
      {"fs.make_dir", {{"path", (dir / "made").native()}}, json::object(), ""},
      {"fs.dir_size", {{"path", missing}}, {{"bytes", 0}}, ""},
      {"os.open", {{"path", "relative"}}, nullptr, "path must be absolute: relative"},
      {"list_files", {{"abs_path", missing}}, nullptr, kNoEntry},
      {"find_files", {{"abs_root", missing}, {"pattern", ""}}, {{"matches", json::array()}}, ""},
      {"upload_file", {{"abs_path", (dir / "up").native()}, {"content_b64", "aGk="}}, json::object(), ""},
      {"download_file", {{"abs_path", (dir / "up").native()}}, {{"content_b64", "aGk="}}, ""},
      {"download_file", {{"abs_path", (dir / "up").native()}, {"length", 1}, {"offset", std::uint64_t{1} << 63}},
       {{"content_b64", ""}, {"size", 2}}, ""},
      {"download_file", {{"abs_path", "/proc/self/status"}, {"length", 5}},
       {{"content_b64", common::base64_encode("Name:")}, {"size", 0}}, ""},
      {"upload_file", {{"abs_path", long_name}, {"content_b64", "aGk="}}, json::object(), ""},
      {"download_file", {{"abs_path", long_name}}, {{"content_b64", "aGk="}}, ""},
      {"upload_file", {{"abs_path", (dir / "dangling").native()}, {"content_b64", "aGk="}}, json::object(), ""},
      {"download_file", {{"abs_path", (dir / "made_through").native()}}, {{"content_b64", "aGk="}}, ""},
      {"upload_file", {{"abs_path", (dir / "sock").native()}, {"content_b64", "aGk="}}, nullptr,
       "cannot write to a socket"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    if (c.result.is_null()) EXPECT_EQ(r ? r->dump() : r.error(), c.error) << c.method;
    else EXPECT_EQ(r ? *r : json(r.error()), c.result) << c.method;
  }
  auto info = call("sys.info", nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_EQ((*info)["versions"].size(), 5u);
}

}  // namespace
