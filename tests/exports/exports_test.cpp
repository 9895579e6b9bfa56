// The libraries' export tables as a program that loads them by name sees them: the functions that are
// exported under plain names resolve by those names (C linkage), in the library that owns them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

// One row of the table that drives the test: a library and the names it must supply itself. The
// test loads the library once, then looks up its names one after another.
struct Library {
    // Used twice: appended to the binary directory to make the load path, and searched for in the
    // path of the object that a resolved address belongs to.
    const char* file;
    std::vector<const char*> plain; // exported under these names
};

// Names are matched exactly as strings. A C++ function without C linkage is exported under a
// mangled name, so its plain name here would not resolve.
const Library kLibraries[] = {
    {"QorPub.dll",
     {"libqorpub_xmalloc", "libqorpub_xfree", "libqorpub_strdup", "libqorpub_strdupA",
      "libqorpub_debug_xmalloc", "libqorpub_debug_xfree", "libqorpub_debug_strdup", "libqorpub_debug_strdupA",
      "libqorpub_print_tracemem", "libqorpub_free_tracemem", "libqorpub_crc32_reset", "libqorpub_crc32_calc",
      "libqorpub_convert_systime_dword", "libqorpub_encrypt_build_num"}},
    {"QorDisk.dll",
     {"qor_add_disk_device",
      "qor_destroy_all_disks",
      "qor_release_disk_partitions",
      "qor_part_add",
      "qor_disk_next_partition",
      "qor_extended_partition",
      "qor_partition_is_active",
      "qor_partition_is_backup",
      "qor_partition_is_primary",
      "qor_partition_is_logical",
      "qor_partition_is_extend",
      "qor_partition_count",
      "qor_assign_dev_num_all",
      "qor_win_assign_dev_seq",
      "libqordisk_set_thread_gui",
      "qor_get_part_operation",
      "libqordisk_file_system_type_get",
      "qor_file_system_ntfs_init",
      "qor_win_disk_ops",
      "qor_partition_ops",
      "qor_move_resize_partition_normal",
      "qor_adjust_logical_partitions"}},
    {"QorFat.dll",
     {"libqorfat_fat16_probe", "libqorfat_get_used_runs", "libqorfat_partition_copy", "libqorfat_format",
      "libqorfat_type_size_range"}},
    {"QorNtfs.dll", {"libqorntfs_ntfs_probe", "libqorntfs_get_used_runs", "libqorntfs_partition_copy"}},
    {"QorImg.dll",
     {"QorIsDiskVol",
      "qor_match_part_from_storage",
      "libqorimg_calc_struct_sum32",
      "libqorimg_check_struct_sum32",
      "libqorimg_close_all_image_file",
      "libqorimg_create_image_name",
      "libqorimg_dword_convert_systime",
      "libqorimg_find_last_snap",
      "libqorimg_get_image_disks_list",
      "libqorimg_get_image_header",
      "libqorimg_get_imagefile_info",
      "libqorimg_get_imagefile_range",
      "libqorimg_get_max_inner_snap_seq",
      "libqorimg_get_part_from_signature",
      "libqorimg_get_part_snap",
      "libqorimg_get_snap_comment",
      "libqorimg_get_storage_data",
      "libqorimg_is_image_file",
      "libqorimg_load_image2",
      "libqorimg_load_specified_range_snaps",
      "libqorimg_my_strnicmp",
      "libqorimg_parse_image_pathfilename",
      "libqorimg_set_thread_gui",
      "libqorimg_unload_image"}},
    {"QorPub2.dll",
     {"QorScheduleInitFromServ", "QorLoadSchedulerFromServ", "QorIsTaskTimeOut", "QorRunTaskFromServ",
      "QorUpdateTaskLastTime", "QorTaskToBackupSetting", "QorSelectDisksParts", "QorCreateTask", "QorRenameTask",
      "QorDeleteTask", "QorGetTask", "QorGetRunningTask", "QorGetAllTasks", "QorStartTask", "QorPauseTask",
      "QorResumeTask"}},
    {"QorBak.dll",
     {"libqorbak_set_thread_gui", "QorStartBackup", "QorBackupThread", "QorStartRestoration",
      "QorStartValidation", "qor_construct_restore_disk"}},
};

TEST(Exports, PlainNamesResolveInTheirLibrary) {
    for (const Library& lib : kLibraries) {
        const std::string path = std::string(QOR_BIN_DIR) + "/" + lib.file;
        // Kept loaded: what a library holds for its lifetime is not a leak.
        void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        // A library that does not load ends the test, since there is nothing to look names up in.
        // RTLD_NOW binds its function references at load, so an unresolved one shows up here and
        // not at a first call.
        ASSERT_NE(h, nullptr) << dlerror();
        for (const char* name : lib.plain) {
            // A lookup through a handle also searches the libraries it depends on, so a non-null
            // address does not yet prove ownership.
            void* at = dlsym(h, name);
            EXPECT_NE(at, nullptr) << lib.file << ": " << name;
            // Defined there, not merely reachable through a library it needs.
            Dl_info info{};
            // dladdr maps the address back to the loaded object that contains it. A name that did
            // not resolve has already been reported and is skipped. The object's name may carry a
            // directory, hence a search and not a comparison.
            if (at && dladdr(at, &info)) {
                EXPECT_NE(std::string(info.dli_fname).find(lib.file), std::string::npos) << name;
            }
        }
        // With RTLD_NODELETE this gives back the handle but leaves the library mapped.
        dlclose(h);
    }
}

} // namespace
