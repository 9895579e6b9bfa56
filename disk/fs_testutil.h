// Tests only: the file-system types, registered once per test program in the order the programs use
// (the list then reads NTFS, FAT32, FAT16, Unknown).
#pragma once
#include "fstype.h"

#include <gtest/gtest.h>

struct QorFileSystemsRegistered : ::testing::Environment {
    void SetUp() override {
        qor_file_system_unknow_init();
        qor_file_system_fat16_init();
        qor_file_system_fat32_init();
        qor_file_system_ntfs_init();
    }
};
inline ::testing::Environment* const g_qor_file_systems =
    ::testing::AddGlobalTestEnvironment(new QorFileSystemsRegistered);
