/*
 * Checks how an frpc executable is located and how a config path becomes text. frpc_candidates
 * expands up to three optional base folders into an ordered list of paths, and
 * find_frpc_executable returns the first that is a regular file, or an error naming them all. The
 * search tests lay out real files in a temporary tree and repeat the lookup after adding more, so
 * order alone decides the answer.
 */
#include "frpc/discovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;

struct Tree {
    testing::TempDir tmp;
    // These three are initialised from tmp, so tmp must stay declared above them.
    fs::path exe = tmp.path() / "exe";
    fs::path res = tmp.path() / "res";
    fs::path src = tmp.path() / "src";
    Tree() {
        // touch() does not create folders, and its stream would fail silently without them; deeper
        // ones such as build/frp are left to the test that needs them.
        for (const auto& d : {exe, res / "binaries", src / "binaries"}) fs::create_directories(d);
    }
    CandidateBases bases() const { return {exe, res, src}; }
    void touch(const fs::path& p) const { std::ofstream(p) << "x"; }
};

TEST(Discovery, CandidatesInOrderAndMissingBasesLeftOut) {
    CandidateBases b{fs::path("/e"), fs::path("/r"), fs::path("/s")};
    EXPECT_THAT(frpc_candidates(b),
                ::testing::ElementsAre(
                    "/e/frpc.exe", "/e/frpc", "/r/frpc.exe", "/r/frpc", "/r/binaries/frpc.exe",
                    "/s/build/frp/bin/frpc", "/s/build/frp/windows/frpc.exe",
                    "/s/binaries/frpc-x86_64-pc-windows-msvc.exe", "/s/binaries/frpc.exe"));
    // An unset base contributes no entries, and the rest keep their order.
    EXPECT_THAT(frpc_candidates({std::nullopt, fs::path("/r"), std::nullopt}),
                ::testing::ElementsAre("/r/frpc.exe", "/r/frpc", "/r/binaries/frpc.exe"));
    // Resource folder equal to the executable's: the repeats are still listed.
    EXPECT_EQ(frpc_candidates({fs::path("/e"), fs::path("/e"), std::nullopt}).size(), 5u);
}

TEST(Discovery, FirstRegularFileWinsDirectoriesAndMissingSkipped) {
    Tree t;
    t.touch(t.res / "binaries" / "frpc.exe");    // candidate 5
    t.touch(t.src / "binaries" / "frpc.exe");    // candidate 7
    fs::create_directories(t.exe / "frpc.exe");  // a directory: not a candidate
    EXPECT_EQ(*find_frpc_executable(frpc_candidates(t.bases())), t.res / "binaries" / "frpc.exe");

    // A link to a file counts (followed); a dangling one does not.
    fs::create_symlink(t.tmp.path() / "nowhere", t.exe / "frpc");
    t.touch(t.res / "real");
    // Fourth in the list, so it beats the fifth, res/binaries/frpc.exe; the result is the link's
    // own path, not its target.
    fs::create_symlink(t.res / "real", t.res / "frpc");
    EXPECT_EQ(*find_frpc_executable(frpc_candidates(t.bases())), t.res / "frpc");
}

TEST(Discovery, NothingFoundListsEveryCandidate) {
    Tree t;
    auto r = find_frpc_executable(frpc_candidates(t.bases()));
    ASSERT_FALSE(r.ok());
    std::string expected = "找不到 frpc 可执行文件。已尝试:";
    for (const auto& c : frpc_candidates(t.bases())) expected += "\n" + c.string();
    EXPECT_EQ(r.error(), expected);
    // One newline precedes each candidate: 2 from exe, 3 from res and 4 from src.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 9);
}

TEST(Discovery, OwnFrpcBesideTheProgramWinsOverTheSourceTreeBuild) {
    Tree t;
    fs::create_directories(t.src / "build" / "frp" / "bin");
    fs::create_directories(t.src / "build" / "frp" / "windows");
    t.touch(t.src / "build" / "frp" / "windows" / "frpc.exe");
    t.touch(t.src / "binaries" / "frpc.exe");
    // The expected winner is created last, so creation order cannot explain the result.
    t.touch(t.src / "build" / "frp" / "bin" / "frpc");
    EXPECT_EQ(*find_frpc_executable(frpc_candidates(t.bases())),
              t.src / "build" / "frp" / "bin" / "frpc");
    t.touch(t.exe / "frpc");
    EXPECT_EQ(*find_frpc_executable(frpc_candidates(t.bases())), t.exe / "frpc");
}

TEST(Discovery, ConfigPathIsCanonicalKeepsUnicodeAndRefusesNonUnicode) {
    testing::TempDir tmp;
    fs::path real = tmp.path() / "数据 目录";
    fs::create_directories(real);
    fs::create_symlink(real, tmp.path() / "link");
    std::ofstream(real / "frpc.toml") << "";
    auto text = prepare_config_path(tmp.path() / "link" / "." / "frpc.toml");
    ASSERT_TRUE(text.ok());
    // The temporary folder is canonicalised too, since it may itself be reached through a link.
    EXPECT_EQ(*text, (fs::canonical(tmp.path()) / "数据 目录" / "frpc.toml").string());

    // Not resolvable: the joined path is kept as it was.
    EXPECT_EQ(*prepare_config_path("/no/such/dir/frpc.toml"), "/no/such/dir/frpc.toml");

    // These bytes never occur in valid UTF-8; the folder does not exist, so the unresolved path is
    // checked as well.
    auto bad = prepare_config_path(fs::path("/no/such/\xFF\xFE/frpc.toml"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "配置路径包含非法字符");
}

}  // namespace
}  // namespace tovra
