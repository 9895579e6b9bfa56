// Physical drives and volumes over the fixture disks: opening, sector I/O within bounds, control codes,
// lock and dismount, volume queries.
#include "device.h"
#include "fixtures/fixtures.h"
#include "kobject.h"
#include "qorwin.h"
#include "shadow.h"
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fixtures::Image;
// The partition starts and lengths in the tables below are counted in these sectors, while the
// device calls take bytes, so each table value is multiplied by this before it is compared.
constexpr uint64_t kSector = 512;

// Builds the device name from the disk number in the machine description: 1 gives
// \\.\PHYSICALDRIVE1.
std::u16string drive_path(int n) {
    return u"\\\\.\\PHYSICALDRIVE" + qor_from_utf8(std::to_string(n));
}
std::u16string volume_path(char letter) {
    return std::u16string(u"\\\\.\\") + (char16_t)letter + u":";
}

// Opens with OPEN_EXISTING and full sharing by default, so several handles to one device can live
// side by side in a test. A test about sharing passes its own share mode.
HANDLE open_dev(const std::u16string& path, DWORD access = GENERIC_READ,
                DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A handle closed at the end of the scope.
struct Handle {
    // Owned by this object. Whoever closes it by hand must set it to INVALID_HANDLE_VALUE, or the
    // destructor closes the same number a second time.
    HANDLE h;
    explicit Handle(HANDLE x) : h(x) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    operator HANDLE() const { return h; }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// Moves the handle's position to an absolute byte offset. The full 64 bits go through QuadPart, so
// offsets above 4 GiB are not cut.
bool seek_to(HANDLE h, uint64_t pos) {
    LARGE_INTEGER d;
    d.QuadPart = (LONGLONG)pos;
    return SetFilePointerEx(h, d, nullptr, FILE_BEGIN);
}

// Seeks, reads and returns just the bytes that were transferred. When the seek fails, ReadFile is
// not called and done stays 0, so a failed seek gives an empty string. *err is 0 on success; on
// failure GetLastError is taken before another call can change it.
std::string read_at(HANDLE h, uint64_t pos, DWORD size, BOOL* ok = nullptr, DWORD* err = nullptr) {
    std::string buf(size, '\0');
    DWORD done = 0;
    BOOL r = seek_to(h, pos) && ReadFile(h, buf.data(), size, &done, nullptr);
    if (ok) *ok = r;
    if (err) *err = r ? 0 : GetLastError();
    buf.resize(done);
    return buf;
}

// Copied with memcpy because p may point at any byte of a buffer and need not be aligned for a
// uint32_t.
uint32_t le32(const void* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

class Devices : public ::testing::Test {
protected:
    // Adds to the standard machine the letters and disks that must fail or are odd: no disk, a
    // looping chain, a partition past the end, an undescribed disk. The letters may name disks
    // that are added after them, since the description takes effect at install().
    void SetUp() override {
        fixtures::standard_pc(pc);
        pc.add_drive('P', "fixed");              // a plain folder, no disk behind it
        pc.add_drive('L', "fixed", false, 4, 6); // disk 4: the looping EBR chain
        pc.add_drive('M', "fixed", false, 4, 7); // past the loop: not there
        pc.add_drive('N', "fixed", false, 5, 2); // disk 5: partition 2 runs past the end
        pc.add_drive('O', "fixed", false, 5, 5);
        pc.add_drive('Q', "fixed", false, 9, 1); // disk 9 is not described
        fixtures::add_disk(pc, 4, Image::EbrLoop);
        fixtures::add_disk(pc, 5, Image::PastEnd);
        pc.install();
        // Looked up after install(), because find_disk answers from the installed description. The
        // tests compare what a handle reads or writes on disk 1 with the bytes of this host file.
        mbr = qor::machine::find_disk(1)->path;
    }
    testkit::VirtualPC pc;
    std::string mbr;
};

TEST_F(Devices, DescribedDisksOpenOthersDoNot) {
    // 0 to 3 come from the standard machine, 4 and 5 from SetUp. They are opened for writing as
    // well, so the description alone decides whether a disk opens.
    for (int n : {0, 1, 2, 3, 4, 5}) {
        Handle h(open_dev(drive_path(n), GENERIC_READ | GENERIC_WRITE));
        EXPECT_TRUE(h.ok()) << n << " " << GetLastError();
    }
    // 9 is named by the letter Q but has no disk entry. Being mentioned by a drive does not make a
    // disk exist.
    for (int n : {6, 9, 31}) {
        Handle h(open_dev(drive_path(n)));
        EXPECT_FALSE(h.ok()) << n;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND) << n;
    }
    // Letters: partitions open; a free letter, a folder without a disk, a partition that is not in the
    // table, one past the disk's end and one on an undescribed disk do not.
    for (char l : {'C', 'D', 'E', 'F', 'G', 'H', 'I', 'L', 'O'}) {
        Handle h(open_dev(volume_path(l)));
        EXPECT_TRUE(h.ok()) << l << " " << GetLastError();
    }
    // K is free, P and Z have no disk behind them, M asks for partition 7 of a chain that ends at
    // 6, N runs past the end of disk 5 and Q names disk 9. The different causes give the same
    // error, so a caller cannot tell them apart.
    for (char l : {'K', 'P', 'M', 'N', 'Q', 'Z'}) {
        Handle h(open_dev(volume_path(l)));
        EXPECT_FALSE(h.ok()) << l;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND) << l;
    }
    // Only existing devices: a disposition that would create or truncate is refused.
    for (DWORD disp : {(DWORD)CREATE_ALWAYS, (DWORD)CREATE_NEW, (DWORD)TRUNCATE_EXISTING}) {
        HANDLE h =
            CreateFileW(drive_path(1).c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, disp, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    }
    // Checks the host file itself: a disposition passed on to the host's open could have emptied
    // the image even though the caller got an invalid handle.
    struct stat st {};
    ASSERT_EQ(stat(mbr.c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, fixtures::facts(Image::Mbr).sectors * kSector);
}

// With an empty description not even disk 0 opens: the host's own disks are not offered in its
// place.
TEST(DevicesWithoutDescription, NothingOpens) {
    testkit::VirtualPC pc;
    pc.install();
    Handle h(open_dev(drive_path(0)));
    EXPECT_FALSE(h.ok());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Devices, GeometryAndLength) {
    struct Case {
        int disk;
        Image image;
        DWORD media;
    } cases[] = {
        {0, Image::System, FixedMedia}, {1, Image::Mbr, FixedMedia}, {2, Image::Stick, RemovableMedia}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.disk);
        Handle h(open_dev(drive_path(t.disk)));
        ASSERT_TRUE(h.ok());
        const uint64_t bytes = fixtures::facts(t.image).sectors * kSector;
        GET_LENGTH_INFORMATION len{};
        DWORD n = 0;
        ASSERT_TRUE(
            DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &n, nullptr));
        EXPECT_EQ(n, sizeof len);
        EXPECT_EQ((uint64_t)len.Length.QuadPart, bytes);
        DISK_GEOMETRY g{};
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &n, nullptr));
        EXPECT_EQ(n, sizeof g);
        EXPECT_EQ(g.TracksPerCylinder, 255u);
        EXPECT_EQ(g.SectorsPerTrack, 63u);
        EXPECT_EQ(g.BytesPerSector, 512u);
        // One cylinder is 255 * 63 = 16065 sectors, or 8225280 bytes, and the division drops the
        // rest. A disk of 100000 sectors reports 6 cylinders (96390 sectors), so the exact size
        // must come from the length query, not from the geometry.
        EXPECT_EQ((uint64_t)g.Cylinders.QuadPart, bytes / (255 * 63 * 512));
        EXPECT_EQ(g.MediaType, t.media);
        // A buffer one byte short holds nothing.
        EXPECT_FALSE(
            DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g - 1, &n, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        // n still held sizeof g from the call before, so 0 shows that a refused call resets the
        // count instead of leaving it alone.
        EXPECT_EQ(n, 0u);
        LARGE_INTEGER size{};
        ASSERT_TRUE(GetFileSizeEx(h, &size));
        EXPECT_EQ((uint64_t)size.QuadPart, bytes);
    }
    // A handle without access answers the geometry but not the length (it needs read access).
    Handle q(CreateFileW(drive_path(1).c_str(), 0, 3, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(q.ok());
    DISK_GEOMETRY g{};
    GET_LENGTH_INFORMATION len{};
    DWORD n = 0;
    // The access a code needs is part of its number. The geometry code asks for none, while the
    // length code carries the read-access bit, so the same handle passes here and fails on the
    // next line.
    EXPECT_TRUE(DeviceIoControl(q, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &n, nullptr));
    EXPECT_FALSE(DeviceIoControl(q, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // A volume reports its partition's length and its disk's geometry.
    Handle v(open_dev(volume_path('F')));
    ASSERT_TRUE(DeviceIoControl(v, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &n, nullptr));
    EXPECT_EQ((uint64_t)len.Length.QuadPart, 16384 * kSector);
    ASSERT_TRUE(DeviceIoControl(v, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &n, nullptr));
    // The two answers can be told apart: 16384 sectors would make 1 cylinder, while disk 1 has
    // more than 140000 sectors and so at least 8.
    EXPECT_EQ((uint64_t)g.Cylinders.QuadPart,
              fixtures::facts(Image::Mbr).sectors * kSector / (255 * 63 * 512));
}

// Sends one property query and returns the raw buffer. It is filled with 0xCC and is 16 bytes
// longer than the size told to the device, so a test can see which bytes were written and look
// just past outSize without leaving the vector.
std::vector<uint8_t> query(HANDLE h, DWORD property, DWORD outSize, BOOL* ok, DWORD* returned) {
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = (STORAGE_PROPERTY_ID)property;
    q.QueryType = PropertyStandardQuery;
    std::vector<uint8_t> out(outSize + 16, 0xCC);
    *ok = DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out.data(), outSize, returned,
                          nullptr);
    return out;
}

TEST_F(Devices, StorageProperties) {
    struct Case {
        int disk;
        BYTE bus;
        bool removable;
        const char* model;
    } cases[] = {{0, BusTypeSata, false, "QOR SYSTEM DISK"},
                 {2, BusTypeUsb, true, "QOR USB STICK"},
                 {3, BusTypeNvme, false, "QOR GPT DISK"}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.disk);
        Handle h(open_dev(drive_path(t.disk), GENERIC_READ | GENERIC_WRITE));
        BOOL ok = FALSE;
        DWORD n = 0;
        auto a = query(h, StorageAdapterProperty, 512, &ok, &n);
        ASSERT_TRUE(ok);
        EXPECT_EQ(n, sizeof(STORAGE_ADAPTER_DESCRIPTOR));
        EXPECT_EQ(a[offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType)], t.bus);
        auto d = query(h, StorageDeviceProperty, 512, &ok, &n);
        ASSERT_TRUE(ok);
        STORAGE_DEVICE_DESCRIPTOR desc;
        memcpy(&desc, d.data(), sizeof desc);
        // 512 bytes are enough for the whole descriptor, so the returned count must equal the size
        // that the descriptor states about itself, with the model string included.
        EXPECT_EQ(n, desc.Size);
        EXPECT_EQ(desc.RemovableMedia != 0, t.removable);
        EXPECT_EQ(desc.BusType, t.bus);
        // In this descriptor an offset of 0 means that the string is absent. The model is given as
        // the product id alone; vendor, revision and serial number are left out.
        EXPECT_EQ(desc.VendorIdOffset, 0u);
        EXPECT_EQ(desc.ProductRevisionOffset, 0u);
        EXPECT_EQ(desc.SerialNumberOffset, 0u);
        // The offset must lie inside the returned bytes before it is used as a pointer. The string
        // comparison after it also needs the terminating zero, since the bytes behind the answer
        // are 0xCC.
        ASSERT_GT(desc.ProductIdOffset, 0u);
        ASSERT_LT(desc.ProductIdOffset, n);
        EXPECT_STREQ((const char*)d.data() + desc.ProductIdOffset, t.model);
        // An 8-byte buffer gets the header, which tells the whole size; a smaller one nothing.
        auto head = query(h, StorageDeviceProperty, 8, &ok, &n);
        ASSERT_TRUE(ok);
        EXPECT_EQ(n, 8u);
        // Size is the second 32-bit field, at byte 4, so it fits in the 8-byte header. A caller
        // reads it there and asks again with a buffer of that size.
        EXPECT_EQ(le32(head.data() + 4), desc.Size);
        // Byte 8 is the first one past the size passed in and must still hold the filler.
        EXPECT_EQ(head[8], 0xCC);
        // One byte less than the header fails outright instead of returning a part of it.
        query(h, StorageDeviceProperty, 7, &ok, &n);
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        query(h, 6 /* a property we do not answer */, 512, &ok, &n);
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
        STORAGE_HOTPLUG_INFO hp{};
        ASSERT_TRUE(
            DeviceIoControl(h, IOCTL_STORAGE_GET_HOTPLUG_INFO, nullptr, 0, &hp, sizeof hp, &n, nullptr));
        EXPECT_EQ(hp.MediaRemovable != 0, t.removable);
        EXPECT_EQ(hp.DeviceHotplug != 0, t.removable);
    }
}

// The request as the detection lays it out: 44 bytes, sense at 48, 192 data bytes at 80.
std::vector<uint8_t> inquiry(HANDLE h, BOOL* ok, DWORD* returned) {
    // 80 bytes for the request and the sense area, then 192 for the data: 80 + 192 = 272. The
    // sense area takes bytes 48 to 71 and so ends before the data begins.
    std::vector<uint8_t> buf(272, 0);
    SCSI_PASS_THROUGH r{};
    r.Length = sizeof r;
    r.CdbLength = 6;
    r.SenseInfoLength = 24;
    r.DataIn = SCSI_IOCTL_DATA_IN;
    r.DataTransferLength = 192;
    r.TimeOutValue = 2;
    r.DataBufferOffset = 80;
    r.SenseInfoOffset = 48;
    r.TargetId = 1;
    // A 6-byte INQUIRY command. Byte 4 is the allocation length and matches DataTransferLength, so
    // command and request agree on how much may come back.
    r.Cdb[0] = 0x12;
    r.Cdb[4] = 192;
    memcpy(buf.data(), &r, sizeof r);
    *ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buf.data(), 44, buf.data(), 272, returned, nullptr);
    return buf;
}

TEST_F(Devices, ScsiInquiryFromTheModel) {
    Handle h(open_dev(drive_path(2), GENERIC_READ | GENERIC_WRITE));
    BOOL ok = FALSE;
    DWORD n = 0;
    auto b = inquiry(h, &ok, &n);
    ASSERT_TRUE(ok) << GetLastError();
    SCSI_PASS_THROUGH r;
    memcpy(&r, b.data(), sizeof r);
    EXPECT_EQ(r.ScsiStatus, 0);
    // 192 bytes were offered, but the standard inquiry answer has 36, and the request's length
    // field is set back to what was really moved. The returned count covers everything up to the
    // end of the data: 80 + 36 = 116.
    EXPECT_EQ(r.DataTransferLength, 36u);
    EXPECT_EQ(n, 80u + 36u);
    // Inquiry data starts at 80, with the vendor at its byte 8 and the product at byte 16, hence
    // 88 and 96. The model "QOR USB STICK" is split after its first word, and both fields are
    // padded with spaces to 8 and 16 characters.
    EXPECT_EQ(std::string((const char*)b.data() + 88, 8), "QOR     ");
    EXPECT_EQ(std::string((const char*)b.data() + 96, 16), "USB STICK       ");
    EXPECT_EQ(b[81] & 0x80, 0x80); // removable
    // A disk without a model has nothing to answer; a read-only handle may not send commands.
    pc.add_disk(7, 1 << 20);
    // The description is installed again so that the disk just added can be opened.
    pc.install();
    Handle bare(open_dev(drive_path(7), GENERIC_READ | GENERIC_WRITE));
    ASSERT_TRUE(bare.ok());
    inquiry(bare, &ok, &n);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    Handle ro(open_dev(drive_path(2)));
    inquiry(ro, &ok, &n);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST_F(Devices, SectorIoStaysInsideTheDisk) {
    const uint64_t bytes = fixtures::facts(Image::Mbr).sectors * kSector;
    Handle h(open_dev(drive_path(1), GENERIC_READ | GENERIC_WRITE));
    ASSERT_TRUE(h.ok());
    BOOL ok;
    DWORD err;
    EXPECT_EQ(read_at(h, 0, 512), fixtures::read_bytes(mbr, 0, 512));
    // Two sectors from the first sector of F's partition, read through the whole disk. This covers
    // a transfer of several sectors away from the start.
    EXPECT_EQ(read_at(h, 102400 * kSector, 1024), fixtures::read_bytes(mbr, 102400 * kSector, 1024));
    EXPECT_EQ(read_at(h, bytes - 512, 512, &ok), fixtures::read_bytes(mbr, bytes - 512, 512));
    EXPECT_TRUE(ok);
    // Raw disks move whole sectors at sector positions.
    read_at(h, 100, 512, &ok, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, (DWORD)ERROR_INVALID_PARAMETER);
    read_at(h, 512, 100, &ok, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, (DWORD)ERROR_INVALID_PARAMETER);
    // Past the end: refused whole, nothing transferred.
    EXPECT_TRUE(read_at(h, bytes - 512, 1024, &ok, &err).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, (DWORD)ERROR_SECTOR_NOT_FOUND);
    read_at(h, bytes, 512, &ok, &err);
    EXPECT_EQ(err, (DWORD)ERROR_SECTOR_NOT_FOUND);
    std::string junk(1024, 'x');
    // Starts at 1 so that the 0 expected below must have been written by the refused WriteFile.
    DWORD done = 1;
    ASSERT_TRUE(seek_to(h, bytes - 512));
    EXPECT_FALSE(WriteFile(h, junk.data(), 1024, &done, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(done, 0u);
    // The length of a device is fixed. Carried out on the image file, this call could cut it
    // short, which the size check below would show.
    EXPECT_FALSE(SetEndOfFile(h));
    struct stat st {};
    ASSERT_EQ(stat(mbr.c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, bytes); // the image never grows or shrinks
    // The first 512 of the 1024 bytes would have fitted. They must not be on the disk either,
    // because a transfer that crosses the end is refused before anything is written.
    EXPECT_NE(fixtures::read_bytes(mbr, bytes - 512, 512), junk.substr(0, 512));
    // A write inside lands at its 64-bit position; the position moves on.
    ASSERT_TRUE(seek_to(h, 140000 * kSector));
    ASSERT_TRUE(WriteFile(h, junk.data(), 1024, &done, nullptr));
    EXPECT_EQ(done, 1024u);
    LARGE_INTEGER zero{}, pos{};
    ASSERT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
    // 1024 bytes are two sectors, so the position goes from sector 140000 to 140002.
    EXPECT_EQ((uint64_t)pos.QuadPart, 140002 * kSector);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_EQ(fixtures::read_bytes(mbr, 140000 * kSector, 1024), junk);
    // Read-only handles neither write nor flush.
    Handle ro(open_dev(drive_path(1)));
    EXPECT_FALSE(WriteFile(ro, junk.data(), 512, &done, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(FlushFileBuffers(ro));
}

TEST_F(Devices, SharingAndInheritance) {
    // Opened without write sharing, the disk refuses a second writer.
    Handle a(open_dev(drive_path(1), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ));
    ASSERT_TRUE(a.ok());
    Handle b(open_dev(drive_path(1), GENERIC_READ | GENERIC_WRITE));
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    // A volume is a device of its own.
    Handle v(open_dev(volume_path('D'), GENERIC_READ | GENERIC_WRITE));
    // D is a partition of disk 1, which handle a holds without write sharing, yet it opens for
    // writing. Sharing is counted for each device, not for the bytes that two devices have in
    // common.
    EXPECT_TRUE(v.ok());
    // Asked to be inheritable, a device handle still is not.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle h(CreateFileW(drive_path(2).c_str(), GENERIC_READ, 3, &sa, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h.ok());
    int fds[256];
    // The descriptor must be missing from the list handed to child processes and must also carry
    // close-on-exec, which the check after the loop tests. Either one alone could still let it
    // reach a child.
    int n = qor::handle_inheritable_fds(fds, 256);
    for (int i = 0; i < n; ++i) EXPECT_NE(fds[i], qor::handle_to_fd(h));
    EXPECT_NE(fcntl(qor::handle_to_fd(h), F_GETFD) & FD_CLOEXEC, 0);
}

// Works on F, partition 5 of disk 1. Offset 0 of the handle is byte 102400 * 512 of the image, and
// each access is checked against the partition's length, not the disk's.
TEST_F(Devices, VolumeIsABoundedViewWithItsExtent) {
    const uint64_t start = 102400 * kSector, len = 16384 * kSector;
    Handle v(open_dev(volume_path('F'), GENERIC_READ | GENERIC_WRITE));
    ASSERT_TRUE(v.ok());
    BOOL ok;
    DWORD err;
    EXPECT_EQ(read_at(v, 0, 512), fixtures::read_bytes(mbr, start, 512));
    // A boot sector keeps its 8-character system name at byte 3, so this shows that the view
    // starts exactly on the file system and not on the table sector before it.
    EXPECT_EQ(read_at(v, 0, 512).substr(3, 8), "NTFS    ");
    EXPECT_EQ(read_at(v, len - 512, 512, &ok), fixtures::read_bytes(mbr, start + len - 512, 512));
    EXPECT_TRUE(ok);
    read_at(v, len, 512, &ok, &err);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, (DWORD)ERROR_SECTOR_NOT_FOUND);
    const std::string after = fixtures::read_bytes(mbr, start + len, 1024);
    std::string junk(1024, 'j');
    DWORD done = 0;
    // The write would cover F's last sector and disk sector 102400 + 16384 = 118784, which belongs
    // to the next logical partition's table. It must fail whole, so the bytes behind the end are
    // compared with the copy taken before.
    ASSERT_TRUE(seek_to(v, len - 512));
    EXPECT_FALSE(WriteFile(v, junk.data(), 1024, &done, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SECTOR_NOT_FOUND);
    EXPECT_EQ(fixtures::read_bytes(mbr, start + len, 1024), after); // the next EBR is untouched
    ASSERT_TRUE(seek_to(v, 4096));
    ASSERT_TRUE(WriteFile(v, junk.data(), 1024, &done, nullptr));
    EXPECT_EQ(fixtures::read_bytes(mbr, start + 4096, 1024), junk);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(v, &size));
    EXPECT_EQ((uint64_t)size.QuadPart, len);

    // Starts are sectors of the disk, so G must report 120832 * 512 = 61865984 bytes. H covers its
    // stick from sector 0, and L is the last partition reached before the looping chain is cut
    // off.
    struct Case {
        char letter;
        DWORD disk;
        uint64_t start, sectors;
    } cases[] = {{'D', 1, 2048, 81920},
                 {'G', 1, 120832, 16384},
                 {'H', 2, 0, 98304},
                 {'I', 3, 18432, 40960},
                 {'L', 4, 30720, 8192}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.letter);
        Handle h(open_dev(volume_path(t.letter)));
        ASSERT_TRUE(h.ok());
        std::vector<uint8_t> out(64, 0xCC);
        DWORD n = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out.data(), 64, &n,
                                    nullptr));
        // The buffer has 64 bytes but one extent takes 32, and the count tells the bytes filled,
        // not the bytes offered. The call with 31 further down is one short of that.
        EXPECT_EQ(n, sizeof(VOLUME_DISK_EXTENTS));
        VOLUME_DISK_EXTENTS e;
        memcpy(&e, out.data(), sizeof e);
        EXPECT_EQ(e.NumberOfDiskExtents, 1u);
        EXPECT_EQ(e.Extents[0].DiskNumber, t.disk);
        EXPECT_EQ((uint64_t)e.Extents[0].StartingOffset.QuadPart, t.start * kSector);
        EXPECT_EQ((uint64_t)e.Extents[0].ExtentLength.QuadPart, t.sectors * kSector);
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out.data(), 31, &n,
                                     nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    }
    // Disks have no extents.
    std::vector<uint8_t> out(64);
    DWORD n = 0;
    Handle d(open_dev(drive_path(1)));
    EXPECT_FALSE(
        DeviceIoControl(d, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, out.data(), 64, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
}

TEST_F(Devices, ControlCodesOfTheWrongDeviceOrHandle) {
    DWORD n = 0;
    Handle d(open_dev(drive_path(1), GENERIC_READ | GENERIC_WRITE));
    // Reading the partition table again is a matter for the whole disk, so a drive accepts this
    // code and the volume below refuses it. Lock and dismount go the other way round.
    EXPECT_TRUE(DeviceIoControl(d, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &n, nullptr));
    for (DWORD code :
         {(DWORD)FSCTL_LOCK_VOLUME, (DWORD)FSCTL_DISMOUNT_VOLUME, (DWORD)0x00070050 /* layout ex */}) {
        EXPECT_FALSE(DeviceIoControl(d, code, nullptr, 0, nullptr, 0, &n, nullptr)) << code;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED) << code;
    }
    Handle v(open_dev(volume_path('D'), GENERIC_READ | GENERIC_WRITE));
    EXPECT_FALSE(DeviceIoControl(v, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &n, nullptr));
    // A file is no device.
    std::string file = pc.root() + "/plain.bin";
    testkit::write_file(file, std::string(512, 'p'));
    Handle f(
        CreateFileW(qor_from_utf8("Z:" + file).c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(f.ok());
    GET_LENGTH_INFORMATION len{};
    // A valid handle that is no device gives ERROR_NOT_SUPPORTED, while a number that is no handle
    // at all gives ERROR_INVALID_HANDLE below. Callers can tell the two apart.
    EXPECT_FALSE(DeviceIoControl(f, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(DeviceIoControl((HANDLE)(intptr_t)12345, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len,
                                 sizeof len, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// Two handles to the same letter show that a lock belongs to the handle that took it: b is refused
// while a holds the lock and gets it once a lets go.
TEST_F(Devices, LockAndDismountOfAnUnmountedLetter) {
    DWORD n = 0;
    Handle a(open_dev(volume_path('E')));
    Handle b(open_dev(volume_path('E')));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_FALSE(DeviceIoControl(a, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_LOCKED);
    EXPECT_TRUE(DeviceIoControl(a, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_FALSE(DeviceIoControl(b, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // With nothing mounted there is nothing to undo, so the dismount succeeds. It leaves the lock
    // in place, as the unlock on the next line still finds it.
    EXPECT_TRUE(DeviceIoControl(a, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_TRUE(DeviceIoControl(a, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_TRUE(DeviceIoControl(b, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(b.h);
    // Keeps the destructor of b from closing the handle again.
    b.h = INVALID_HANDLE_VALUE;
    // Closing the handle ends its lock.
    EXPECT_TRUE(DeviceIoControl(a, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
}

// A real FUSE mount at the letter's folder: lock fails while a file is open in it, then unmounts it.
TEST_F(Devices, LockUnmountsAFuseMount) {
    const std::string folder = qor::machine::find_drive(u'F')->folder;
    const std::string part = pc.root() + "/f.img";
    // Copies F's partition out of the disk image (skip and count are its start and length in
    // sectors) so that ntfs-3g can mount it as a plain file. The device handle below still reads
    // the disk image; what ties the two together is the letter's folder.
    ASSERT_EQ(fixtures::run({"dd", "if=" + mbr, "of=" + part, "bs=512", "skip=102400", "count=16384",
                             "conv=sparse", "status=none"}),
              0);
    std::string out;
    if (fixtures::run({"ntfs-3g", "-o", "no_def_opts", part, folder}, &out) != 0)
        GTEST_SKIP() << "no FUSE here: " << out;
    // Takes the mount away when an assertion leaves the test early. It is declared before the
    // volume handle and so runs after that is closed; -z detaches the folder even while a file in
    // it is open.
    struct Unmount {
        std::string f;
        ~Unmount() {
            if (qor::device::mounted_at(f, nullptr, nullptr)) fixtures::run({"fusermount", "-u", "-z", f});
        }
    } guard{folder};
    ASSERT_TRUE(qor::device::mounted_at(folder, nullptr, nullptr));
    // O_CLOEXEC matters here: a helper process started during the test would otherwise inherit the
    // open file and could keep the mount busy after it is closed below.
    int busy = ::open((folder + "/readme.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(busy, 0);
    DWORD n = 0;
    Handle v(open_dev(volume_path('F')));
    EXPECT_FALSE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    // A dismount does not force its way past an open file: it fails like the lock, and the mount
    // must still be there afterwards.
    EXPECT_FALSE(DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_TRUE(qor::device::mounted_at(folder, nullptr, nullptr));
    ::close(busy);
    EXPECT_TRUE(DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr)) << GetLastError();
    EXPECT_FALSE(qor::device::mounted_at(folder, nullptr, nullptr));
    // The lock has already unmounted the folder, so this dismount finds nothing mounted and counts
    // as done.
    EXPECT_TRUE(DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &n, nullptr));
    // The server let go of its image and left it consistent.
    ASSERT_EQ(fixtures::run({"ntfsfix", "-n", part}, &out), 0) << out;
}

TEST_F(Devices, PartitionTablesOfTheFixtures) {
    // One expected table entry, in sectors. extended marks the container that holds the logical
    // partitions; inside is false when the entry reaches past the end of the disk.
    struct Want {
        int number;
        uint64_t start, sectors;
        bool extended, inside;
    };
    // Entries come in order of number, not of position: in PastEnd, 2 starts at 40960 and comes
    // before 3 at 18432. Logical partitions count from 5 even when slots before them are empty.
    // Overlapping entries are both reported, and a chain that loops ends after the partitions
    // already found.
    struct Case {
        Image image;
        std::vector<Want> parts;
    } cases[] = {
        {Image::Mbr,
         {{1, 2048, 81920, false, true},
          {2, 83968, 16384, false, true},
          {3, 100352, 36864, true, true},
          {5, 102400, 16384, false, true},
          {6, 120832, 16384, false, true}}},
        {Image::Stick, {}},
        {Image::Gpt, {{1, 2048, 16384, false, true}, {2, 18432, 40960, false, true}}},
        {Image::EbrLoop,
         {{1, 2048, 16384, false, true},
          {2, 18432, 40960, true, true},
          {5, 20480, 8192, false, true},
          {6, 30720, 8192, false, true}}},
        {Image::Overlap,
         {{1, 2048, 16384, false, true}, {2, 10240, 16384, false, true}, {3, 34816, 8192, false, true}}},
        {Image::PastEnd,
         {{1, 2048, 16384, false, true},
          {2, 40960, 40960, false, false},
          {3, 18432, 20480, true, true},
          {5, 20480, 8192, false, true}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(fixtures::facts(t.image).name);
        int fd = ::open(fixtures::pristine(t.image).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The disk's length is passed in and decides inside: partition 2 of PastEnd ends at 40960
        // + 40960 = 81920, beyond that image, and is still listed.
        auto got = qor::device::read_partitions(fd, fixtures::facts(t.image).sectors);
        ::close(fd);
        // Has to stop the test on a mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(got.size(), t.parts.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].number, t.parts[i].number);
            EXPECT_EQ(got[i].start, t.parts[i].start);
            EXPECT_EQ(got[i].sectors, t.parts[i].sectors);
            EXPECT_EQ(got[i].extended, t.parts[i].extended);
            EXPECT_EQ(got[i].inside, t.parts[i].inside);
        }
    }
}

TEST_F(Devices, VolumeInformationAndFreeSpace) {
    // A serial of 0 in this table means that the serial number is not compared. "F:" stands
    // without its backslash on purpose, to show that this form is accepted too.
    struct Case {
        const char16_t* root;
        const char16_t* fs;
        const char16_t* label;
        DWORD serial;
    } cases[] = {{u"C:\\", u"NTFS", u"", 0},
                 {u"D:\\", u"FAT32", u"QOR-FAT32", 0x0F320001},
                 {u"E:\\", u"FAT", u"QOR-FAT16", 0x0F160001},
                 {u"F:", u"NTFS", u"", 0},
                 {u"H:\\", u"FAT32", u"QORSTICK", 0x57C10001},
                 {u"I:\\", u"NTFS", u"", 0}};
    for (const auto& t : cases) {
        SCOPED_TRACE(qor_to_utf8(t.root));
        WCHAR fs[64] = {}, label[64] = {};
        DWORD serial = 0, maxLen = 0, flags = 0;
        ASSERT_TRUE(GetVolumeInformationW(t.root, label, 64, &serial, &maxLen, &flags, fs, 64))
            << GetLastError();
        EXPECT_EQ(std::u16string(fs), t.fs);
        EXPECT_EQ(std::u16string(label), t.label);
        if (t.serial) {
            EXPECT_EQ(serial, t.serial);
        }
        EXPECT_EQ(maxLen, 255u);
    }
    WCHAR fs[64];
    // A folder drive: the host's file system; a free letter fails; a short buffer fails.
    EXPECT_TRUE(GetVolumeInformationW(u"P:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 64));
    EXPECT_GT(std::u16string(fs).size(), 0u);
    EXPECT_FALSE(GetVolumeInformationW(u"K:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 64));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    // "FAT32" needs 5 characters and a terminating zero, so a buffer of 5 is one short.
    EXPECT_FALSE(GetVolumeInformationW(u"D:\\", nullptr, 0, nullptr, nullptr, nullptr, fs, 5));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

    ULARGE_INTEGER caller{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"D:\\", &caller, &total, &free));
    struct statvfs v {};
    ASSERT_EQ(statvfs(qor::machine::find_drive(u'D')->folder.c_str(), &v), 0);
    // The sizes are those of the host file system under the letter's folder, not of the partition.
    // f_blocks counts units of f_frsize and is widened before the multiplication so that the
    // product does not overflow 32 bits.
    EXPECT_EQ(total.QuadPart, (ULONGLONG)v.f_blocks * v.f_frsize);
    EXPECT_GT(free.QuadPart, 0u);
    // The share open to the caller can be smaller than the free space, for example when the host
    // keeps blocks back for root, so the two need not be equal.
    EXPECT_LE(caller.QuadPart, free.QuadPart);
    DWORD spc = 0, bps = 0, fc = 0, tc = 0;
    // A FAT letter answers with its own cluster (one sector here), a folder drive with the host's block.
    ASSERT_TRUE(GetDiskFreeSpaceW(u"D:\\", &spc, &bps, &fc, &tc));
    EXPECT_EQ(bps, 512u);
    EXPECT_EQ(spc, 1u);
    // Clusters are counted whole, so the expected total is rounded down to 512 bytes: 1000000
    // would become 1953 * 512 = 999936.
    EXPECT_EQ((uint64_t)tc * spc * bps, ((uint64_t)v.f_blocks * v.f_frsize) / 512 * 512);
    struct statvfs p {};
    ASSERT_EQ(statvfs(qor::machine::find_drive(u'P')->folder.c_str(), &p), 0);
    ASSERT_TRUE(GetDiskFreeSpaceW(u"P:\\", &spc, &bps, &fc, &tc));
    // A cluster is the host's block, but at least one sector of 512 bytes.
    EXPECT_EQ((uint64_t)spc * bps, p.f_bsize >= 512 ? (uint64_t)p.f_bsize : 512u);
    EXPECT_FALSE(GetDiskFreeSpaceExW(u"K:\\", &caller, &total, &free));
}

// A block device (a loop device over a fixture copy): its size from the kernel, the default geometry where
// the kernel has none, its table read again on request, and a volume on it.
TEST(BlockDevices, LoopDeviceAsPhysicalDrive) {
    testkit::VirtualPC pc;
    std::string img = fixtures::copy(Image::Mbr, pc.root());
    std::string loop;
    // losetup prints the name of the device it attached. Both a failure and an answer that is no
    // device path end in a skip, since a machine may lack loop devices or the right to use them.
    if (fixtures::run({"losetup", "-f", "-P", "--show", img}, &loop) != 0 || loop.rfind("/dev/", 0) != 0)
        GTEST_SKIP() << "no loop devices here: " << loop;
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    // Detaches the loop device at the end. It is declared before the handles and after pc, so the
    // handles are closed first and the image's folder is still there while it runs.
    struct Detach {
        std::string dev;
        ~Detach() { fixtures::run({"losetup", "-d", dev}); }
    } guard{loop};
    pc.add_disk_path(0, loop, "SAS", false, "QOR LOOP");
    // Here D is partition 5 of the loop device, unlike in the tests above, so its first sector is
    // sector 102400 of the image, as the last check expects.
    pc.add_drive('D', "fixed", false, 0, 5);
    pc.install();
    // Makes sure that the rest of the test really takes the block-device path and does not treat
    // the loop device as an image file.
    ASSERT_TRUE(qor::machine::find_disk(0)->block_device);
    Handle h(open_dev(drive_path(0), GENERIC_READ | GENERIC_WRITE));
    ASSERT_TRUE(h.ok()) << GetLastError();
    GET_LENGTH_INFORMATION len{};
    DISK_GEOMETRY g{};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &len, sizeof len, &n, nullptr));
    EXPECT_EQ((uint64_t)len.Length.QuadPart, fixtures::facts(Image::Mbr).sectors * kSector);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &n, nullptr));
    // Not compared with 255 and 63, because the kernel may report a geometry of its own. It just
    // must not be zero, as callers divide by it.
    EXPECT_GT(g.TracksPerCylinder * g.SectorsPerTrack, 0u);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &n, nullptr))
        << GetLastError();
    EXPECT_EQ(read_at(h, 0, 512), fixtures::read_bytes(img, 0, 512));
    BOOL ok = FALSE;
    auto d = query(h, StorageDeviceProperty, 512, &ok, &n);
    ASSERT_TRUE(ok);
    STORAGE_DEVICE_DESCRIPTOR desc;
    memcpy(&desc, d.data(), sizeof desc);
    EXPECT_EQ(desc.BusType, (DWORD)BusTypeSas);
    EXPECT_STREQ((const char*)d.data() + desc.ProductIdOffset, "QOR LOOP");
    Handle v(open_dev(volume_path('D')));
    ASSERT_TRUE(v.ok()) << GetLastError();
    EXPECT_EQ(read_at(v, 0, 512), fixtures::read_bytes(img, 102400 * kSector, 512));
}

// The shadow-copy device paths still open their point-in-time files through the same hook.
TEST_F(Devices, ShadowCopiesStillOpen) {
    std::u16string device;
    std::string file;
    DWORD err = 0;
    // Hands back the device name and the host file behind it. The test fills that file directly
    // and then reads through the device name, which shows that the name leads to the same file.
    ASSERT_TRUE(qor::shadow::create(u'C', getpid(), device, file, &err));
    testkit::write_file(file, std::string(4096, 's'));
    Handle h(CreateFileW(device.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(h.ok()) << GetLastError();
    char buf[16];
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buf, 16, &n, nullptr));
    EXPECT_EQ(n, 16u);
    qor::shadow::remove(device);
}

} // namespace
