// SPDX-License-Identifier: GPL-2.0-or-later
// The worker runs for hosts without a desktop: no crash, missing drive or file that will not
// open may leave a dialog box waiting for a click that never comes.

#include <gtest/gtest.h>

#include <windows.h>

#include "platform/os.h"

namespace {

TEST(WindowsErrorMode, NoDialogBoxForACrashAMissingDriveOrAFileThatWillNotOpen) {
  const UINT before = ::SetErrorMode(0);
  vorlane::platform::suppress_system_error_dialogs();
  const UINT mode = ::GetErrorMode();
  ::SetErrorMode(before);
  for (const UINT flag : {SEM_FAILCRITICALERRORS, SEM_NOGPFAULTERRORBOX, SEM_NOOPENFILEERRORBOX}) {
    EXPECT_EQ(mode & flag, flag) << "mode " << mode << " lacks " << flag;
  }
}

}  // namespace
