/*
 * Pins how claim_data_dir holds a folder through a lock file inside it, using a temporary folder
 * per test and a ForeignLockHolder as the competing process. Claims within one process share a
 * hold, a foreign hold leads to a refusal that names the folder, and a link in place of the lock
 * file is refused too.
 */
#include "platform/data_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

namespace tovra::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(DataDirLock, OneProcessSharesItsHoldAndReleasesItWithTheLastReference) {
    testing::TempDir dir;
    auto first = claim_data_dir(dir.path());
    ASSERT_TRUE(first.ok()) << first.error();
    // The same folder named another way is the same hold, not a refusal.
    auto second = claim_data_dir(dir.path() / "." / "");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(first->get(), second->get());

    // While held here, another process cannot take it.
    EXPECT_THROW(testing::ForeignLockHolder(dir.path() / kDataLockFileName), std::runtime_error);
    // Both results own the shared hold, so both must be reset before the foreign holder can take
    // the lock; one remaining reference would keep it.
    first->reset();
    second->reset();
    EXPECT_NO_THROW(testing::ForeignLockHolder(dir.path() / kDataLockFileName));
}

TEST(DataDirLock, HeldByAnotherProcessIsRefusedUntilThatProcessDies) {
    testing::TempDir dir;
    // Written before the holder starts, so the later read shows whether the refused claim
    // truncated or rewrote the file.
    std::ofstream(dir.path() / kDataLockFileName) << "left by the holder";
    testing::ForeignLockHolder holder(dir.path() / kDataLockFileName);

    auto refused = claim_data_dir(dir.path());
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), HasSubstr("正被另一个 TOVRA 程序使用"));
    EXPECT_THAT(refused.error(), HasSubstr(fs::canonical(dir.path()).string()));
    std::ifstream in(dir.path() / kDataLockFileName);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "left by the holder");  // the refused claimant wrote nothing

    holder.end();  // killed: no chance to unlock on its own
    auto taken = claim_data_dir(dir.path());
    EXPECT_TRUE(taken.ok()) << taken.error();
}

TEST(DataDirLock, PlantedLinkInPlaceOfTheLockFileIsNotFollowed) {
    testing::TempDir dir;
    testing::TempDir elsewhere;
    // The target does not exist, so opening through the link with creation would make "victim";
    // its absence below shows the link was not followed.
    fs::create_symlink(elsewhere.path() / "victim", dir.path() / kDataLockFileName);
    auto r = claim_data_dir(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("无法锁定数据目录"));
    EXPECT_FALSE(fs::exists(elsewhere.path() / "victim"));
}

}  // namespace
}  // namespace tovra::platform
