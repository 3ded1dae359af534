#pragma once

#include <gtest/gtest.h>

// CTest reads this status as a skip (SKIP_RETURN_CODE): the test programs' own, when the
// scripts that start them (scripts/smbd-prive) cannot run them at all.
inline constexpr int CodeTestsIgnores = 77;

// The status of a test program whose tests have run: CodeTestsIgnores when every test
// that ran was skipped (not root, no strace...) and none failed, so that CTest shows it
// skipped rather than passed; otherwise GoogleTest's own. Some cases skipped among
// others that passed still make a pass.
inline int ResultatDesTests(int code)
{
    const ::testing::UnitTest &tests = *::testing::UnitTest::GetInstance();
    if (code == 0 && tests.test_to_run_count() > 0 && tests.skipped_test_count() == tests.test_to_run_count())
        return CodeTestsIgnores;
    return code;
}
