// The running binary with the real clients its users point at it: file systems mounted over
// WebDAV (davfs2, rclone mount) that copy files in, ffmpeg and ffprobe seeking in a media file
// over HTTP, and curl resuming a download by entity tag. Each client's requests are counted
// from the service's request log (one line per request).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/redis_server.h"
#include "support/suite_service.h"
#include "support/temp_dir.h"

namespace ondrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool have(const std::string& program) {
  return RunCommand("command -v " + program + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// Single-quoted for the shell (the texts here hold no single quote).
std::string q(const std::string& s) { return "'" + s + "'"; }

// Bytes that no file system or client could make up by accident.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

struct Upload {
  std::string name;
  std::string content;
};

std::vector<Upload> uploads() {
  return {{"one.bin", randomBytes(1, 1)},
          {"small.bin", randomBytes(1000, 2)},
          {"mid.bin", randomBytes(200'000, 3)},
          {"big.bin", randomBytes(3'000'000, 4)}};
}

constexpr char kDavClientsService[] = "clients";

class DavClientsTest : public SharedServiceTest<kDavClientsService> {
 protected:
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The requests logged after offset `from` of the log, for exactly `path`, by method.
  static std::map<std::string, int> requestsFor(size_t from, const std::string& path) {
    std::map<std::string, int> out;
    std::istringstream log(proc_->Stderr().substr(from));
    for (std::string line; std::getline(log, line);) {
      size_t at = line.find("[API] ");
      if (at == std::string::npos) continue;
      std::istringstream words(line.substr(at + 6));
      std::string method, target;
      words >> method >> target;
      if (target == path) ++out[method];
    }
    return out;
  }
  static std::string show(const std::map<std::string, int>& counts) {
    std::string out;
    for (const auto& [m, n] : counts) out += (out.empty() ? "" : " ") + m + "=" + std::to_string(n);
    return out;
  }
  static int total(const std::map<std::string, int>& counts) {
    int n = 0;
    for (const auto& [m, c] : counts) n += c;
    return n;
  }

  // Copies every upload into `dir` (inside a mount) with cp, as a user would.
  static void copyIn(const TempDir& src, const std::string& dir) {
    for (const auto& u : uploads()) {
      WriteFile(src.path() + "/" + u.name, u.content);
      int status = 0;
      std::string out =
          RunCommand("cp " + q(src.path() + "/" + u.name) + " " + q(dir + "/") + " 2>&1", &status);
      EXPECT_EQ(status, 0) << u.name << ": " << out;
    }
  }

  // Each upload arrived byte-exact in `dir` below the files directory; the requests it cost are
  // printed and checked by `check`.
  template <class Check>
  static void checkUploads(const std::string& client, const std::string& dir, size_t logFrom,
                           Check check) {
    for (const auto& u : uploads()) {
      std::string onDisk = files_->path() + "/" + dir + "/" + u.name;
      // The last request of an upload may be logged a moment after the client saw its answer.
      for (int i = 0; i < 100 && (!fs::exists(onDisk) || fs::file_size(onDisk) != u.content.size());
           ++i) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(ReadFile(onDisk) == u.content, true) << client << " " << u.name;
      auto counts = requestsFor(logFrom, "/webdav/" + dir + "/" + u.name);
      std::cout << "[ client   ] " << client << " " << u.name << " (" << u.content.size()
                << " bytes): " << total(counts) << " requests: " << show(counts) << "\n";
      check(u, counts);
    }
  }
};

std::string fuseMissing() {
  if (!fs::exists("/dev/fuse")) return "/dev/fuse is absent: no FUSE file system can be mounted";
  return "";
}

// davfs2 with a private configuration (its cache, no credentials asked) mounts the service,
// takes a lock for each file it writes, and uploads on unmount at the latest. With the entity
// tag and the validators on the PUT answer it needs one HEAD per file (before the tags it sent
// three).
TEST_F(DavClientsTest, DavfsMountCopiesFilesByteExact) {
  if (auto why = fuseMissing(); !why.empty()) GTEST_SKIP() << why;
  if (!have("mount.davfs")) GTEST_SKIP() << "davfs2 is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "mount -t davfs needs root";
  TempDir work("ondrel-davfs");
  const std::string mnt = work.path() + "/mnt";
  const std::string cache = work.path() + "/cache";
  fs::create_directories(mnt);
  fs::create_directories(cache);
  // mount.davfs drops its rights to its own user, which must be able to write the cache.
  fs::permissions(work.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(cache, fs::perms::all);
  WriteFile(work.path() + "/secrets", "");
  ::chmod((work.path() + "/secrets").c_str(), 0600);
  WriteFile(work.path() + "/davfs2.conf", "secrets " + work.path() + "/secrets\ncache_dir " +
                                              cache + "\nask_auth 0\ndelay_upload 0\n");
  int status = 0;
  std::string out =
      RunCommand("timeout 60 mount -t davfs -o conf=" + work.path() + "/davfs2.conf " +
                     q(url("/webdav/")) + " " + q(mnt) + " </dev/null 2>&1",
                 &status);
  ASSERT_EQ(status, 0) << out;
  size_t from = proc_->Stderr().size();
  fs::create_directory(mnt + "/davfs");
  copyIn(work, mnt + "/davfs");
  // Unmounting waits until davfs2 has uploaded everything from its cache.
  out = RunCommand("timeout 120 umount " + q(mnt) + " 2>&1", &status);
  if (status != 0) (void)RunCommand("umount -l " + q(mnt) + " 2>&1");
  ASSERT_EQ(status, 0) << out;
  checkUploads("davfs2", "davfs", from, [](const Upload& u, const std::map<std::string, int>& c) {
    EXPECT_EQ(c.count("PUT") ? c.at("PUT") : 0, 1) << u.name;
    EXPECT_EQ(c.count("HEAD") ? c.at("HEAD") : 0, 1) << u.name;
  });
}

// rclone's WebDAV backend mounted through FUSE (no cache: each file is streamed as one PUT)
// writes each file once and reads back its properties, without HEAD.
TEST_F(DavClientsTest, RcloneMountCopiesFilesByteExact) {
  if (auto why = fuseMissing(); !why.empty()) GTEST_SKIP() << why;
  if (!have("rclone") || !have("fusermount3")) GTEST_SKIP() << "rclone or fuse3 is not installed";
  TempDir work("ondrel-rclone-mount");
  const std::string mnt = work.path() + "/mnt";
  fs::create_directories(mnt);
  // Process runs its program without a search of PATH.
  std::string program = RunCommand("command -v rclone");
  program.erase(program.find_last_not_of('\n') + 1);
  Process rclone(
      {program, "mount", ":webdav:", mnt, "--webdav-url", url("/webdav/"), "--config", "/dev/null",
       "--cache-dir", work.path() + "/cache", "--vfs-cache-mode", "off", "--dir-cache-time", "0s"},
      {{"HOME", work.path()}});
  bool mounted = false;
  for (int i = 0; i < 200 && !mounted; ++i) {
    mounted = RunCommand("mountpoint -q " + q(mnt) + " && echo yes") == "yes\n";
    if (!mounted) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(mounted) << program << " exited " << rclone.Wait(0ms).value_or(-1) << "\n"
                       << rclone.Stderr();
  size_t from = proc_->Stderr().size();
  fs::create_directory(mnt + "/rclone");
  copyIn(work, mnt + "/rclone");
  int status = 0;
  std::string out = RunCommand("fusermount3 -u " + q(mnt) + " 2>&1", &status);
  if (status != 0) (void)RunCommand("fusermount3 -uz " + q(mnt) + " 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(rclone.Wait(30s).has_value()) << rclone.Stderr();
  checkUploads("rclone mount", "rclone", from,
               [](const Upload& u, const std::map<std::string, int>& c) {
                 EXPECT_EQ(c.count("PUT") ? c.at("PUT") : 0, 1) << u.name;
                 EXPECT_EQ(c.count("HEAD"), 0u) << u.name;
               });
}

// ffprobe and ffmpeg read a media file over HTTP as they read it from disk: the index at the
// file's end is fetched with a range, seeks land on the same frames, and every packet is the
// same, from /webdav and from /file/{cid} alike.
TEST_F(DavClientsTest, FfmpegSeeksOverHttp) {
  if (!have("ffmpeg") || !have("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  fs::create_directories(files_->path() + "/media");
  const std::string local = files_->path() + "/media/clip.mp4";
  int status = 0;
  // The index (moov) goes at the end, as a recorder writes it: a reader must seek to find it.
  std::string out = RunCommand(
      "ffmpeg -v error -y -f lavfi -i testsrc=duration=8:size=160x120:"
      "rate=25 -c:v mpeg4 -g 25 " +
          q(local) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(
      HttpDo(port_, "PUT", "/meta/clip1", R"({"poster":"cid-clip","posterPath":"media/clip.mp4"})")
          .status,
      200);
  auto probe = [](const std::string& in) {
    return RunCommand(
        "ffprobe -v error -show_entries format=duration:stream=nb_frames,codec_name "
        "-of compact " +
        q(in) + " 2>&1");
  };
  // The frame's pixels, or ffmpeg's complaint.
  const std::string raw = files_->path() + "/frame.raw";
  auto frameAt = [&](const std::string& in, const char* at) {
    fs::remove(raw);
    int rc = 0;
    std::string err = RunCommand("ffmpeg -v error -y -ss " + std::string(at) + " -i " + q(in) +
                                     " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + q(raw) + " 2>&1",
                                 &rc);
    return rc == 0 ? ReadFile(raw) : "ffmpeg failed: " + err;
  };
  auto packets = [](const std::string& in) {
    return RunCommand("ffmpeg -v error -i " + q(in) + " -map 0 -c copy -f framemd5 - 2>&1");
  };
  const std::string want = probe(local);
  ASSERT_NE(want.find("duration=8.0"), std::string::npos) << want;
  const std::string wantPackets = packets(local);
  for (const std::string path : {"/webdav/media/clip.mp4", "/file/cid-clip"}) {
    size_t from = proc_->Stderr().size();
    EXPECT_EQ(probe(url(path)), want) << path;
    // The index at the end needs a second request, which starts where the index does.
    EXPECT_GE(requestsFor(from, path)["GET"], 2) << path;
    for (const char* at : {"0", "3.04", "6.5", "7.96"}) {
      std::string frame = frameAt(url(path), at);
      EXPECT_EQ(frame.size(), 160u * 120u * 3u)
          << path << " at " << at << ": " << frame.substr(0, 500);
      EXPECT_TRUE(frame == frameAt(local, at)) << path << " at " << at;
    }
    EXPECT_EQ(packets(url(path)), wantPackets) << path;
    auto counts = requestsFor(from, path);
    std::cout << "[ client   ] ffmpeg " << path << ": " << show(counts) << "\n";
  }
}

// Players and downloaders often stop reading in the middle of a file (a seek, a cancel, a
// probe that has seen enough) and close the connection: that ends the transfer, never the
// service.
TEST_F(DavClientsTest, ClientsLeavingMidDownloadLeaveTheServiceServing) {
  fs::create_directories(files_->path() + "/gone");
  WriteFile(files_->path() + "/gone/large.bin", std::string(32 << 20, 'x'));
  ASSERT_EQ(
      HttpDo(port_, "PUT", "/meta/gone1", R"({"poster":"cid-gone","posterPath":"gone/large.bin"})")
          .status,
      200);
  for (const std::string path : {"/webdav/gone/large.bin", "/file/cid-gone"}) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(RunCommand("curl -sS " + q(url(path)) + " 2>/dev/null | head -c 10"), "xxxxxxxxxx");
    }
  }
  EXPECT_EQ(HttpDo(port_, "GET", "/health").status, 200);
  EXPECT_FALSE(proc_->Wait(0ms).has_value()) << proc_->Stderr();
}

// ffmpeg resumes with plain ranges and no If-Range, so a download resumed by entity tag is
// shown with curl: the rest of an unchanged file comes as 206 and completes it byte-exact; once
// the file has changed, the old tag gets the whole new file (200), never a mix of versions.
TEST_F(DavClientsTest, CurlResumesByEntityTag) {
  fs::create_directories(files_->path() + "/resume");
  const std::string first = randomBytes(300'000, 5);
  WriteFile(files_->path() + "/resume/r.bin", first);
  ASSERT_EQ(HttpDo(port_, "PUT", "/meta/resume1",
                   R"({"poster":"cid-resume","posterPath":"resume/r.bin"})")
                .status,
            200);
  TempDir work("ondrel-resume");
  const std::string part = work.path() + "/part";
  const std::string head = work.path() + "/head";
  for (const std::string path : {"/webdav/resume/r.bin", "/file/cid-resume"}) {
    WriteFile(files_->path() + "/resume/r.bin", first);
    // The first 100 000 bytes, then the connection "breaks".
    std::string code = RunCommand("curl -sS -r 0-99999 -D " + q(head) + " -o " + q(part) +
                                  " -w '%{http_code}' " + q(url(path)));
    ASSERT_EQ(code, "206") << path;
    std::string headers = ReadFile(head);
    size_t at = headers.find("Etag: ");
    ASSERT_NE(at, std::string::npos) << headers;
    std::string tag = headers.substr(at + 6, headers.find('\r', at) - at - 6);
    auto resume = [&] {
      return RunCommand("curl -sS -r 100000- -H " + q("If-Range: " + tag) + " -o " +
                        q(part + ".rest") + " -w '%{http_code}' " + q(url(path)));
    };
    EXPECT_EQ(resume(), "206") << path;
    EXPECT_TRUE(ReadFile(part) + ReadFile(part + ".rest") == first) << path;

    // Same size, another version: a resume by date could not tell within the second.
    std::string second = randomBytes(300'000, 6);
    ASSERT_EQ(HttpDo(port_, "PUT", "/webdav/resume/r.bin", second).status, 201);
    EXPECT_EQ(resume(), "200") << path;
    EXPECT_TRUE(ReadFile(part + ".rest") == second) << path;
  }
}

}  // namespace
}  // namespace ondrel::testing
