// Locating portal.dat: the environment variable first, then the fallback
// below the library's source directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include <quarnel_dat/testkit/temp_dir.hpp>
#include <quarnel_dat/utils.hpp>

#include "common/mod.hpp"

namespace {

using quarnel_dat::testkit::TempDir;
using quarnel_dat::utils::get_portal_dat_path_from;
namespace fs = std::filesystem;

// Sets or clears QUARNEL_PORTAL_DAT for one test and restores it afterwards.
class ScopedEnv {
  public:
    explicit ScopedEnv(const char* value) {
        if (const char* old = ::getenv(kName))
            saved_ = old;
        if (value == nullptr) {
            ::unsetenv(kName);
        } else {
            ::setenv(kName, value, 1);
        }
    }
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(kName, saved_->c_str(), 1);
        } else {
            ::unsetenv(kName);
        }
    }

  private:
    static constexpr const char* kName = "QUARNEL_PORTAL_DAT";
    std::optional<std::string> saved_;
};

// A fake repository: <top>/crates/quarnel-dat as the source directory,
// optionally with <top>/dats/portal.dat.
struct FakeRepo {
    TempDir top;
    fs::path source_dir = top.path() / "crates" / "quarnel-dat";
    fs::path fallback = source_dir / "../../dats/portal.dat";

    explicit FakeRepo(bool with_fallback) {
        fs::create_directories(source_dir);
        if (with_fallback) {
            fs::create_directories(top.path() / "dats");
            top.write("dats/portal.dat", "archive");
        }
    }
};

TEST(PortalDatPath, VariableNamingAFileWinsOverTheFallback) {
    FakeRepo repo(true);
    const auto file = repo.top.write("elsewhere.dat", "x");
    ScopedEnv env(file.c_str());
    EXPECT_EQ(get_portal_dat_path_from(repo.source_dir), std::optional<fs::path>(file));
}

TEST(PortalDatPath, VariableNamingADirectoryIsReturned) {
    FakeRepo repo(false);
    ScopedEnv env(repo.top.path().c_str());
    EXPECT_EQ(get_portal_dat_path_from(repo.source_dir), std::optional<fs::path>(repo.top.path()));
}

TEST(PortalDatPath, VariableIsTakenUnchanged) {
    FakeRepo repo(false);
    // A relative value is not made absolute or normalised.
    const auto relative = fs::relative(repo.top.path() / "crates", fs::current_path());
    ScopedEnv env(relative.c_str());
    EXPECT_EQ(get_portal_dat_path_from(repo.source_dir), std::optional<fs::path>(relative));
}

TEST(PortalDatPath, MissingOrEmptyVariableFallsBackToTheSourceTree) {
    for (const char* value : {"/nonexistent/quarnel/portal.dat", ""}) {
        SCOPED_TRACE(value);
        FakeRepo repo(true);
        ScopedEnv env(value);
        const auto found = get_portal_dat_path_from(repo.source_dir);
        ASSERT_TRUE(found.has_value());
        // The ".." parts stay: the path is neither normalised nor resolved.
        EXPECT_EQ(found->string(), repo.source_dir.string() + "/../../dats/portal.dat");
    }
}

TEST(PortalDatPath, NothingFoundIsAbsent) {
    FakeRepo repo(false);
    ScopedEnv env(nullptr);
    EXPECT_EQ(get_portal_dat_path_from(repo.source_dir), std::nullopt);
}

TEST(PortalDatPath, DanglingSymlinkDoesNotCount) {
    FakeRepo repo(false);
    const auto link = repo.top.path() / "dangling";
    fs::create_symlink(repo.top.path() / "missing", link);
    ScopedEnv env(link.c_str());
    EXPECT_EQ(get_portal_dat_path_from(repo.source_dir), std::nullopt);
}

TEST(PortalDatPath, InvalidUtf8VariableIsIgnored) {
    FakeRepo repo(true);
    // A file whose name is not valid UTF-8 exists, but the variable naming it is skipped.
    const std::string bad_name = std::string("bad-\xFF");
    repo.top.write(bad_name, "x");
    const auto bad_path = repo.top.path() / bad_name;
    ScopedEnv env(bad_path.c_str());
    const auto found = get_portal_dat_path_from(repo.source_dir);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->string(), repo.source_dir.string() + "/../../dats/portal.dat");
}

TEST(PortalDatPath, ProductSearchUsesTheBuildTimeSourceDirectory) {
    ScopedEnv env(nullptr);
    const fs::path expected =
        fs::path(QUARNEL_REPO_ROOT) / "crates/quarnel-dat/../../dats/portal.dat";
    const auto found = quarnel_dat::utils::get_portal_dat_path();
    if (fs::exists(expected)) {
        EXPECT_EQ(found, std::optional<fs::path>(expected));
    } else {
        EXPECT_EQ(found, std::nullopt);
    }
    // The executable's forwarder hands back the library's answer unchanged.
    EXPECT_EQ(common::get_portal_dat_path(), found);
}

}  // namespace
