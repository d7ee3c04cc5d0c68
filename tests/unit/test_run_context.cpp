/*
 * Checks two lookups that answer an empty string when nothing matches: a file list entry by index
 * and an environment variable by name.
 */
#include <gtest/gtest.h>

#include "core/run_context.h"

namespace orva {
namespace {

TEST(FileList, EntriesOutsideTheTableReadEmpty) {
    FileList list;
    list.entries[0] = "A.TXT";
    list.entries[1] = "B.TXT";
    list.entry_count = 2;
    EXPECT_EQ(list.entry(0), "A.TXT");
    EXPECT_EQ(list.entry(1), "B.TXT");
    for (int index : {-1, 2, 49, 50, 127}) EXPECT_EQ(list.entry(index), "") << index;
}

TEST(RunContext, GetenvMatchesTheWholeName) {
    RunContext ctx;
    // The near misses stand on both sides of the entry; a prefix match would return /dev/x.
    ctx.environment = {"ORVA_COM10=/dev/x", "ORVA_COM1=/dev/pts/7", "ORVA_COM1X=no"};
    EXPECT_EQ(ctx.getenv("ORVA_COM1"), "/dev/pts/7");
    EXPECT_EQ(ctx.getenv("ORVA_COM2"), "");
}

}  // namespace
}  // namespace orva
