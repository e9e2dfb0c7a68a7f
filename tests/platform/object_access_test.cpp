/*
 * Checks the access rules for named-object storage. An object's folder is setgid with mode 2770
 * and belongs to the shared group, and ApplySharedAccess widens a 0600 file to 0660.
 * EnsureSharedFolder refuses a path that is a file, and IsElevated looks at the environment, then
 * the setting, then the effective uid.
 */
#include "platform/object_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/temp_prefix.h"
#include "platform/elevation.h"
#include "platform/prefix.h"

namespace {

TEST(ObjectAccessTest, ObjectFoldersAndFilesAreClosedToOtherUsers) {
  fixtures::TempPrefix prefix;
  auto path = platform::ObjectPath("Global\\Quenlix_Test");
  struct stat st {};
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  // Masking with 07777 keeps the setgid bit together with the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 02770u);
  EXPECT_EQ(st.st_gid, platform::SharedObjectAccess().group);

  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::ApplySharedAccess(fd));
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ::close(fd);
}

TEST(ObjectAccessTest, FolderBlockedByAFileFails) {
  fixtures::TempPrefix prefix;
  auto file = prefix.dir() / "not-a-folder";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  EXPECT_FALSE(platform::EnsureSharedFolder(file.c_str()));
}

TEST(ElevationTest, EnvironmentAndSettingOverrideTheUser) {
  fixtures::TempPrefix prefix;
  unsetenv("QUENLIX_ELEVATED");
  // With the variable unset and no setting written yet, elevation follows the effective uid.
  EXPECT_EQ(platform::IsElevated(), ::geteuid() == 0);
  platform::SetSetting("process.elevated", "0");
  EXPECT_FALSE(platform::IsElevated());
  setenv("QUENLIX_ELEVATED", "1", 1);
  // The environment variable outranks the setting of 0.
  EXPECT_TRUE(platform::IsElevated());
  unsetenv("QUENLIX_ELEVATED");
}

}  // namespace
