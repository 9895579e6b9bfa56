// The record helpers: insertion order, walk order, numbering and release.
#include "QorDisk.h"

#include "QorHeap.h"
#include "QorSys.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds disks and partition records by hand and checks how the list helpers order, walk, number
// and free them. The records come from libqorpub_xmalloc because the release code frees them with
// libqorpub_xfree, and the builders set just the fields that need a value, relying on the rest
// being zero. Most tests use a fixture whose list owns the disk, so records that were added are
// freed with it, while a record that never got into a list is the test's own to free.
_DISK_INFOMATION* new_disk() {
    auto* d = static_cast<_DISK_INFOMATION*>(libqorpub_xmalloc(sizeof(_DISK_INFOMATION)));
    d->handle = INVALID_HANDLE_VALUE;
    return d;
}

BACKUP_PARTITION_INFO* new_part(_DISK_INFOMATION* disk, UINT64 start, UINT64 length, DWORD flags = 0,
                                INT dev_num = -1) {
    auto* p = static_cast<BACKUP_PARTITION_INFO*>(libqorpub_xmalloc(sizeof(BACKUP_PARTITION_INFO)));
    p->disk = disk;
    p->start = p->on_image.start = start;
    p->length = p->on_image.sectors = length;
    // The end is inclusive: start 1000 and length 100 give 1099, so a record at 1100 already lies
    // beyond it.
    p->end = start + length - 1;
    p->on_image.flags = flags;
    p->on_image.dev_num = dev_num;
    p->vss_handle = INVALID_HANDLE_VALUE;
    return p;
}

// For records that must be accepted. A logical one needs its extended record added before it, or
// qor_part_add returns 0 and the expectation fails.
BACKUP_PARTITION_INFO* add(_DISK_INFOMATION* disk, UINT64 start, UINT64 length, DWORD flags = 0,
                           INT dev_num = -1) {
    BACKUP_PARTITION_INFO* p = new_part(disk, start, length, flags, dev_num);
    EXPECT_EQ(qor_part_add(disk, p), 1);
    return p;
}

std::vector<BACKUP_PARTITION_INFO*> walk(_DISK_INFOMATION* disk) {
    std::vector<BACKUP_PARTITION_INFO*> v;
    for (auto* p = qor_disk_next_partition(disk, nullptr); p; p = qor_disk_next_partition(disk, p)) {
        v.push_back(p);
        // Stops a walk that runs in a circle, so that the test fails on the comparison instead of
        // hanging.
        if (v.size() > 100) break;
    }
    return v;
}

std::vector<UINT64> starts(const BACKUP_PARTITION_INFO* head) {
    std::vector<UINT64> v;
    for (; head; head = head->next) v.push_back(head->start);
    return v;
}

// Checks that next and prev agree along a list.
void expect_linked(const BACKUP_PARTITION_INFO* head) {
    if (head) {
        EXPECT_EQ(head->prev, nullptr);
    }
    for (; head && head->next; head = head->next) EXPECT_EQ(head->next->prev, head);
}

struct DiskFixture : ::testing::Test {
    _DISK_INFOMATION* list = nullptr;
    _DISK_INFOMATION* disk = nullptr;
    void SetUp() override {
        disk = new_disk();
        qor_add_disk_device(disk, &list);
    }
    // A test may destroy the list itself: list is then null and this call does nothing.
    void TearDown() override { qor_destroy_all_disks(&list); }
};

TEST_F(DiskFixture, InsertionKeepsStartOrder) {
    add(disk, 1000, 100);
    add(disk, 1100, 50); // starts at end + 1: goes after
    add(disk, 63, 10);   // before the head: new head
    add(disk, 500, 10);  // in between
    add(disk, 1050, 10); // overlaps 1000..1099: placed after it, never rejected
    // The record 1050..1059 passes 1000, which starts before its end, and stops at 1100, the first
    // start beyond 1059. That puts it between the two although it overlaps the former.
    EXPECT_EQ(starts(disk->parts), (std::vector<UINT64>{63, 500, 1000, 1050, 1100}));
    expect_linked(disk->parts);
    EXPECT_EQ(disk->parts->prev, nullptr);
    EXPECT_EQ(qor_partition_count(disk->parts), 5);
}

TEST_F(DiskFixture, LogicalWithoutExtendedIsRefused) {
    BACKUP_PARTITION_INFO* l = new_part(disk, 100, 10, PART_FLAG_LOGICAL);
    EXPECT_EQ(qor_part_add(disk, l), 0);
    EXPECT_EQ(disk->parts, nullptr);
    // A refused record is in no list, so the fixture's teardown would not reach it.
    libqorpub_xfree(l);
}

TEST_F(DiskFixture, WalkVisitsLogicalsAfterTheirExtended) {
    auto* a = add(disk, 63, 100);
    auto* ext = add(disk, 200, 1000, PART_FLAG_EXTENDED);
    auto* b = add(disk, 2000, 100);
    auto* l2 = add(disk, 600, 100, PART_FLAG_LOGICAL);
    // Added after l2 but ending at 362, before l2 starts at 600, so it has to become the new
    // first_logical.
    auto* l1 = add(disk, 263, 100, PART_FLAG_LOGICAL);
    EXPECT_EQ(walk(disk), (std::vector<BACKUP_PARTITION_INFO*>{a, ext, l1, l2, b}));
    EXPECT_EQ(qor_extended_partition(disk), ext);
    EXPECT_EQ(ext->first_logical, l1);
    expect_linked(ext->first_logical);
    EXPECT_EQ(qor_partition_count(ext->first_logical), 2);
    EXPECT_EQ(qor_partition_count(disk->parts), 3);
    EXPECT_EQ(qor_disk_next_partition(disk, l2), b);
}

TEST_F(DiskFixture, WalkEdges) {
    EXPECT_EQ(qor_disk_next_partition(disk, nullptr), nullptr);
    auto* a = add(disk, 63, 100);
    auto* ext = add(disk, 200, 1000, PART_FLAG_EXTENDED);
    // No logicals: straight on (here to the end).
    EXPECT_EQ(walk(disk), (std::vector<BACKUP_PARTITION_INFO*>{a, ext}));
    auto* l = add(disk, 263, 100, PART_FLAG_LOGICAL);
    // The extended partition is the last primary: the last logical ends the walk.
    EXPECT_EQ(qor_disk_next_partition(disk, l), nullptr);
    auto* b = add(disk, 2000, 100);
    // The same logical now has a successor, because its extended record got one: the step up a
    // level is worked out on each call.
    EXPECT_EQ(qor_disk_next_partition(disk, l), b);
}

// A second extended record with logicals of its own (a damaged description; the table reader refuses
// one): the walk takes each list once and goes on after its own extended record, and release frees all.
TEST_F(DiskFixture, SecondExtendedRecordWithLogicals) {
    auto* x0 = add(disk, 100, 100, PART_FLAG_EXTENDED);
    auto* a = add(disk, 110, 10, PART_FLAG_LOGICAL); // into the disk's extended partition, x0
    auto* x1 = add(disk, 300, 100, PART_FLAG_EXTENDED);
    // Linked by hand, since qor_part_add puts every logical record under the first extended one,
    // here x0.
    auto* b1 = new_part(disk, 310, 10, PART_FLAG_LOGICAL);
    auto* b2 = new_part(disk, 330, 10, PART_FLAG_LOGICAL);
    x1->first_logical = b1;
    b1->next = b2;
    b2->prev = b1;
    auto* p = add(disk, 500, 10);
    // After b2 the walk has to go on from x1, which holds it, to p. Going on from x0 would lead to
    // x1 again and round through b1 and b2 without end.
    EXPECT_EQ(walk(disk), (std::vector<BACKUP_PARTITION_INFO*>{x0, a, x1, b1, b2, p}));
    EXPECT_EQ(qor_assign_dev_num_all(disk), 0);
    EXPECT_EQ(qor_release_disk_partitions(disk), 0);
    EXPECT_EQ(disk->parts, nullptr);
}

TEST_F(DiskFixture, Predicates) {
    struct Case {
        DWORD flags;
        int active, backup, primary, logical, extend;
    } cases[] = {
        {0, 1, 1, 1, 0, 0},
        {PART_FLAG_LOGICAL, 1, 1, 0, 1, 0},
        {PART_FLAG_EXTENDED, 1, 0, 0, 0, 2},
        {PART_FLAG_FREE, 0, 0, 0, 0, 0},
        {PART_FLAG_FREE | PART_FLAG_LOGICAL, 0, 0, 0, 1, 0},
        {PART_FLAG_GAP, 0, 0, 0, 0, 0},
        {PART_FLAG_GAP | PART_FLAG_LOGICAL, 0, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        BACKUP_PARTITION_INFO p{};
        p.on_image.flags = c.flags;
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(qor_partition_is_active(&p) != 0, c.active != 0);
        EXPECT_EQ(qor_partition_is_backup(&p) != 0, c.backup != 0);
        EXPECT_EQ(qor_partition_is_primary(&p) != 0, c.primary != 0);
        // Compared as returned, not as true or false: these two predicates hand back the flag bit
        // itself, so an extended record gives 2.
        EXPECT_EQ(qor_partition_is_logical(&p), c.logical);
        EXPECT_EQ(qor_partition_is_extend(&p), c.extend);
    }
}

TEST_F(DiskFixture, DevNumFillsFreePrimarySlots) {
    auto* p1 = add(disk, 63, 10, 0, 1);
    auto* p3 = add(disk, 100, 10, 0, 3);
    auto* fresh = add(disk, 200, 10);
    auto* gap = add(disk, 300, 10, PART_FLAG_FREE);
    qor_assign_dev_num_all(disk);
    // The plus sign makes a plain value of dev_num. The field lies unaligned in the packed image
    // record, and EXPECT_EQ takes its arguments by reference, which cannot bind to such a field.
    EXPECT_EQ(+p1->on_image.dev_num, 1);
    EXPECT_EQ(+p3->on_image.dev_num, 3);
    EXPECT_EQ(+fresh->on_image.dev_num, 2);
    EXPECT_EQ(+gap->on_image.dev_num, -1); // not active: untouched
    auto* p4 = add(disk, 400, 10);
    auto* p5 = add(disk, 500, 10);
    qor_assign_dev_num_all(disk);
    // The second call finds 1, 2 and 3 in use and leaves them; p4 takes 4, and nothing is left for
    // p5.
    EXPECT_EQ(+p4->on_image.dev_num, 4);
    EXPECT_EQ(+p5->on_image.dev_num, 0); // a full disk
}

TEST_F(DiskFixture, DevNumRenumbersLogicals) {
    add(disk, 63, 10, 0, 1);
    auto* ext = add(disk, 100, 1000, PART_FLAG_EXTENDED, 9); // out of range: takes a free primary number
    auto* a = add(disk, 163, 10, PART_FLAG_LOGICAL, 5);
    auto* b = add(disk, 263, 10, PART_FLAG_LOGICAL, 7);
    auto* c = add(disk, 363, 10, PART_FLAG_LOGICAL, 9);
    auto* d = add(disk, 463, 10, PART_FLAG_LOGICAL);
    qor_assign_dev_num_all(disk);
    EXPECT_EQ(+ext->on_image.dev_num, 2);
    EXPECT_EQ(+a->on_image.dev_num, 5);
    EXPECT_EQ(+b->on_image.dev_num, 6);
    // Each logical gives up its number and takes the lowest free one in turn: a gets 5 back, b
    // goes from 7 to 6, and c can then go from 9 to 7 because b has left it. That leaves 8 for d.
    EXPECT_EQ(+c->on_image.dev_num, 7);
    EXPECT_EQ(+d->on_image.dev_num, 8);
    // No two active records share a number.
    std::vector<INT> seen;
    for (auto* p : walk(disk)) {
        for (INT n : seen) EXPECT_NE(n, +p->on_image.dev_num);
        seen.push_back(+p->on_image.dev_num);
    }
}

// Display numbers follow the running Windows.
TEST_F(DiskFixture, DisplaySequencePerWindowsVersion) {
    auto* p1 = add(disk, 63, 10);
    auto* ext = add(disk, 100, 1000, PART_FLAG_EXTENDED);
    auto* a = add(disk, 163, 10, PART_FLAG_LOGICAL);
    auto* b = add(disk, 263, 10, PART_FLAG_LOGICAL);
    auto* free_rec = add(disk, 363, 10, PART_FLAG_FREE | PART_FLAG_LOGICAL);
    auto* p2 = add(disk, 2000, 10);
    struct Case {
        const char* version;
        INT p1, ext, a, b, p2;
    } cases[] = {
        {"6.1.7601", 1, 0, 3, 4, 2},
        {"6.0.6002", 1, 0, 2, 3, 4},
        {"5.1.2600", 1, 2, 3, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        testkit::VirtualPC pc;
        pc.set("Windows", "Version", c.version);
        pc.install();
        // Makes the version be read again from the machine just installed, not kept from the round
        // before.
        QorSysResetCache();
        // A value the numbering never gives, so the check below shows that the free record was not
        // written to. It stands between b and p2 and must not use up a number either.
        free_rec->display_seq = -7;
        qor_win_assign_dev_seq(disk);
        EXPECT_EQ(p1->display_seq, c.p1);
        EXPECT_EQ(ext->display_seq, c.ext);
        EXPECT_EQ(a->display_seq, c.a);
        EXPECT_EQ(b->display_seq, c.b);
        EXPECT_EQ(p2->display_seq, c.p2);
        EXPECT_EQ(free_rec->display_seq, -7);
    }
    // The last virtual machine is gone by now; tests that follow must not see its version.
    QorSysResetCache();
}

TEST_F(DiskFixture, ReleaseFreesSharedTableAreaOnce) {
    // One EBR area shared by a logical entry and the next logical's (hand-made) second reference.
    auto* ext = add(disk, 100, 1000, PART_FLAG_EXTENDED);
    auto* t = static_cast<TABLE_SECTOR_INFO*>(libqorpub_xmalloc(sizeof(TABLE_SECTOR_INFO)));
    t->table_buffer = static_cast<BYTE*>(libqorpub_xmalloc(SECTOR_SIZE));
    t->sector_count = 1;
    t->table_sector = 100;
    auto* a = add(disk, 163, 10, PART_FLAG_LOGICAL);
    auto* b = add(disk, 263, 10, PART_FLAG_LOGICAL);
    a->table_info = b->table_info = t;
    a->entry = t->table_buffer + MBR_PART_TABLE_OFFSET;
    b->entry = t->table_buffer + MBR_PART_TABLE_OFFSET + 16;
    // One for each record pointing at t. Releasing a brings it to 1 and must leave the buffer
    // alone, as b still uses it; releasing b brings it to 0 and frees it.
    t->references = 2;
    ext->device_name = libqorpub_strdup(u"\\\\.\\E:");
    a->private_data = libqorpub_xmalloc(64);
    a->owns_private_data = TRUE;
    int not_owned = 0;
    b->private_data = &not_owned; // belongs to someone else: must survive
    // A record released while shadowed: its shadow path and open shadow handle go with it.
    testkit::TempDir tmp;
    testkit::write_file(tmp.file("shadow"), "x");
    const HANDLE shadow = CreateFileW(qor_from_utf8("Z:" + tmp.file("shadow")).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(shadow, INVALID_HANDLE_VALUE);
    b->vss_path = libqorpub_strdup(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
    b->vss_handle = shadow;
    // A second disk with its own records goes with the list.
    _DISK_INFOMATION* d2 = new_disk();
    d2->model = libqorpub_strdup(u"Model ");
    d2->mbr_buffer = static_cast<BYTE*>(libqorpub_xmalloc(SECTOR_SIZE));
    qor_add_disk_device(d2, &list);
    add(d2, 63, 10);
    EXPECT_EQ(list->next, d2);
    // The disk stays on the list with no partitions, so the destroy call below also releases it a
    // second time, which has to be harmless on an empty disk.
    EXPECT_EQ(qor_release_disk_partitions(disk), 0);
    EXPECT_EQ(disk->parts, nullptr);
    EXPECT_FALSE(CloseHandle(shadow)); // closed by the release
    EXPECT_EQ(qor_destroy_all_disks(&list), 0);
    EXPECT_EQ(list, nullptr);
    // The record was freed with the list, so the fixture must not keep a pointer to it.
    disk = nullptr;
}

TEST(DiskList, AddAppendsAndClearsNext) {
    _DISK_INFOMATION* list = nullptr;
    _DISK_INFOMATION* a = new_disk();
    _DISK_INFOMATION* b = new_disk();
    // If qor_add_disk_device left this link, appending b behind a would close a circle of the two,
    // and a later walk to the end would never finish.
    b->next = a; // stale link
    qor_add_disk_device(a, &list);
    qor_add_disk_device(b, &list);
    EXPECT_EQ(list, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, nullptr);
    qor_destroy_all_disks(&list);
    EXPECT_EQ(list, nullptr);
}

int g_closes = 0;
// Stands in for a real close operation: it counts the call and touches no system handle, so the
// test can use a made-up handle value.
INT count_close(_DISK_INFOMATION* d) {
    ++g_closes;
    d->handle = INVALID_HANDLE_VALUE;
    return 0;
}

TEST(DiskList, DestroyClosesOpenHandles) {
    // Not from the heap: destroying a disk calls through ops but does not free it, and one table
    // serves all the rounds.
    static DISK_OPERATIONS ops{};
    ops.close = count_close;
    _DISK_INFOMATION* list = nullptr;
    struct Case {
        HANDLE h;
        int closes;
    } cases[] = {{INVALID_HANDLE_VALUE, 0}, {nullptr, 0}, {reinterpret_cast<HANDLE>(0x1234), 1}};
    // Both null and INVALID_HANDLE_VALUE mean that nothing is open and must not reach close;
    // another value must reach it exactly once.
    for (const Case& c : cases) {
        g_closes = 0;
        _DISK_INFOMATION* d = new_disk();
        d->ops = &ops;
        d->handle = c.h;
        qor_add_disk_device(d, &list);
        qor_destroy_all_disks(&list);
        EXPECT_EQ(g_closes, c.closes);
    }
}

TEST(DiskRecords, HeadHasNoPointersAndImageLayout) {
    // The head is written verbatim: it starts the record and is exactly the image partition record.
    static_assert(offsetof(BACKUP_PARTITION_INFO, on_image) == 0);
    static_assert(sizeof(PART_ON_IMAGE) == 391);
    BACKUP_PARTITION_INFO p{};
    p.on_image.dev_num = -1;
    const BYTE* raw = reinterpret_cast<const BYTE*>(&p.on_image);
    // The record is zeroed apart from dev_num, so 0xFF can come from its -1 alone. Finding it at
    // 0x2f and 0x32 places the first and last of the four bytes, and with them the field's offset
    // in the image.
    EXPECT_EQ(raw[0x2f], 0xFF);
    EXPECT_EQ(raw[0x32], 0xFF);
}

} // namespace
