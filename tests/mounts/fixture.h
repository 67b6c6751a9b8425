/*
 * Gives each mount test its own Manager over two temporary directories, with helpers that create a
 * mount and read the stored file directly from disk.
 */
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <memory>
#include <string>

#include "config/config.h"
#include "json/read.h"
#include "mounts/manager.h"
#include "mounts/test_agent.h"
#include "support/temp_dir.h"

namespace ondrel::testing {

// A mount store over fresh state and files directories; every mount under the files directory
// is detached again at the end.
class MountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.OndrelPath = state_.path();
    cfg_.FilesPath = files_.path();
    cfg_.MountsDir = cfg_.OndrelPath + "/mounts";
    // The paths must be set first, because NewManager creates its directories there.
    auto m = mounts::Manager::NewManager(cfg_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    mgr_ = std::move(*m);
  }
  // Runs before the members are destroyed, so nothing is mounted any more when files_ goes.
  void TearDown() override { DetachAllUnder(files_.path()); }

  mounts::MountStatus Create(const std::string& name, const std::string& type = "rclone") {
    mounts::CreateMountRequest q;
    q.Name = name;
    q.Type = type;
    // Fields of all three types are filled in, so one request passes validation for whichever type
    // is given.
    q.RcloneRemote = "alpha";
    q.NFSServer = "nas";
    q.NFSPath = "/export";
    q.SMBServer = "nas";
    q.SMBShare = "media";
    auto s = mgr_->CreateMount(q);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : mounts::MountStatus{};
  }
  std::string FileText() { return ReadFile(cfg_.MountsFilePath()); }
  boost::json::object FileMount(size_t i) {
    auto v = json::ParseWhole(FileText());
    return v->at("mounts").as_array().at(i).as_object();
  }
  static boost::json::object Obj(const std::string& text) {
    return json::ParseWhole(text)->as_object();
  }

  // Members are destroyed in reverse order: the manager goes before the directories it works in.
  TempDir state_{"ondrel-state"};
  TempDir files_{"ondrel-files"};
  config::Config cfg_;
  std::unique_ptr<mounts::Manager> mgr_;
};

}  // namespace ondrel::testing
