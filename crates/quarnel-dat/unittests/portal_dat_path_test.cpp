// Locating portal.dat: the environment variable first, then the fallback
// below the library's source directory.

#include <gtest/gtest.h>
#include <stdlib.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <fstream>
#include <optional>
#include <string>

#include <quarnel_dat/testkit/temp_dir.hpp>
#include <quarnel_dat/utils.hpp>

#include "common/mod.hpp"

namespace {

using quarnel_dat::testkit::TempDir;
using quarnel_dat::utils::get_portal_dat_path_from;
namespace fs = std::filesystem;

// What the fallback's path looks like: the source directory, the
// system's separator, and the relative part as written.
std::string fallback_text(const fs::path& source_dir) {
    return source_dir.string() + static_cast<char>(fs::path::preferred_separator) +
           "../../dats/portal.dat";
}

#ifdef _WIN32

// Sets or clears QUARNEL_PORTAL_DAT for one test and restores it afterwards.
// Windows keeps the environment in UTF-16, where the library reads it.
class ScopedEnv {
  public:
    explicit ScopedEnv(const wchar_t* value) {
        const DWORD size = ::GetEnvironmentVariableW(kName, nullptr, 0);
        if (size > 0) {
            std::wstring old(size, L'\0');
            old.resize(::GetEnvironmentVariableW(kName, old.data(), size));
            saved_ = std::move(old);
        }
        ::SetEnvironmentVariableW(kName, value);
    }
    explicit ScopedEnv(const char* value)
        : ScopedEnv(value == nullptr ? nullptr : fs::path(value).c_str()) {}
    explicit ScopedEnv(std::nullptr_t) : ScopedEnv(static_cast<const wchar_t*>(nullptr)) {}
    ~ScopedEnv() { ::SetEnvironmentVariableW(kName, saved_ ? saved_->c_str() : nullptr); }

  private:
    static constexpr const wchar_t* kName = L"QUARNEL_PORTAL_DAT";
    std::optional<std::wstring> saved_;
};

#else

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

#endif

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
#ifdef _WIN32
    // No relative path leads to another drive, and the temporary directory
    // is often on one: the test works from inside it.
    const fs::path working = fs::current_path();
    fs::current_path(repo.top.path() / "crates");
    const fs::path relative = fs::path("..") / "crates";
#else
    const auto relative = fs::relative(repo.top.path() / "crates", fs::current_path());
#endif
    // A relative value is not made absolute or normalised.
    ScopedEnv env(relative.c_str());
    EXPECT_EQ(get_portal_dat_path_from(repo.source_dir), std::optional<fs::path>(relative));
#ifdef _WIN32
    fs::current_path(working);
#endif
}

TEST(PortalDatPath, MissingOrEmptyVariableFallsBackToTheSourceTree) {
    for (const char* value : {"/nonexistent/quarnel/portal.dat", ""}) {
        SCOPED_TRACE(value);
        FakeRepo repo(true);
        ScopedEnv env(value);
        const auto found = get_portal_dat_path_from(repo.source_dir);
        ASSERT_TRUE(found.has_value());
        // The ".." parts stay: the path is neither normalised nor resolved.
        EXPECT_EQ(found->string(), fallback_text(repo.source_dir));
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
#ifdef _WIN32
    // Making a symbolic link takes a privilege on Windows.
    std::error_code error;
    fs::create_symlink(repo.top.path() / "missing", link, error);
    if (error)
        GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
#else
    fs::create_symlink(repo.top.path() / "missing", link);
#endif
    ScopedEnv env(link.c_str());
    EXPECT_EQ(get_portal_dat_path_from(repo.source_dir), std::nullopt);
}

TEST(PortalDatPath, InvalidUtf8VariableIsIgnored) {
    FakeRepo repo(true);
#ifdef _WIN32
    // Names are UTF-16 there: one with an unpaired surrogate is what is not text.
    const auto bad_path = repo.top.path() / std::wstring(L"bad-\xD800");
    if (!std::ofstream(bad_path) || !fs::exists(bad_path))
        GTEST_SKIP() << "no file named with an unpaired surrogate can be made here";
#else
    // A file whose name is not valid UTF-8 exists, but the variable naming it is skipped.
    const std::string bad_name = std::string("bad-\xFF");
    repo.top.write(bad_name, "x");
    const auto bad_path = repo.top.path() / bad_name;
#endif
    ScopedEnv env(bad_path.c_str());
    const auto found = get_portal_dat_path_from(repo.source_dir);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->string(), fallback_text(repo.source_dir));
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
