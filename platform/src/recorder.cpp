// Optical recorders: CD-ROM letters of the description with a SCSI address, their volume \\.\X: answering
// the SCSI address query and pass-through, and the virtual medium behind a recorder without a device node
// (recorder-X.ini and recorder-X.img in the state folder).
#include "device.h"
#include "kobject.h"
#include "machine.h"
#include "qorwin/error.h"
#include "qorwin/file.h"
#include "qorwin/recorder.h"
#include "qorwin/scsi.h"
#include "qorwin/wstr.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qor;

namespace qor::recorder {

namespace {

// One row of the table that ties a medium's kind name, as stored in the state file, to the MMC
// profile number reported by GET CONFIGURATION and to the flags behind the kind_* functions. A new
// kind of medium needs a row here.
struct Profile {
    const char* name;
    int profile;
    bool erasable, writable, cd;
};
constexpr Profile kProfiles[] = {
    {"CD-ROM", 0x08, false, false, true},   {"CD-R", 0x09, false, true, true},
    {"CD-RW", 0x0A, true, true, true},      {"DVD-ROM", 0x10, false, false, false},
    {"DVD-R", 0x11, false, true, false},    {"DVD-RAM", 0x12, true, true, false},
    {"DVD-RW", 0x14, true, true, false},    {"DVD-R DL", 0x15, false, true, false},
    {"DVD+RW", 0x1A, true, true, false},    {"DVD+R", 0x1B, false, true, false},
    {"DVD+RW DL", 0x2A, true, true, false}, {"DVD+R DL", 0x2B, false, true, false},
    {"BD-ROM", 0x40, false, false, false},  {"BD-R", 0x41, false, true, false},
    {"BD-RE", 0x43, true, true, false},
};

// The match is exact and case-sensitive. A null result covers the empty kind of a drive without a
// medium as well as an unknown name, and the callers turn it into 0 or false.
const Profile* find_profile(const std::string& kind) {
    for (const Profile& p : kProfiles)
        if (kind == p.name) return &p;
    return nullptr;
}

std::string narrow(const std::u16string& s) {
    return qor_to_utf8(s);
}

// Splits at blanks and commas, in runs of any length, so "16, 24 48" gives "16", "24" and "48".
// Empty words are not produced, and an empty text gives an empty list.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != ',') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Compares whole words with their case, so "Test" does not count as "test".
bool has_word(const std::vector<std::string>& w, const char* x) {
    for (const auto& s : w)
        if (s == x) return true;
    return false;
}

// The letter goes into the name as it is, so callers pass it in upper case; 'e' and 'E' would
// otherwise name two different files. 'E' with ".ini" gives "recorder-E.ini".
std::string state_name(WCHAR letter, const char* ext) {
    return std::string("recorder-") + (char)letter + ext;
}

} // namespace

// Reads and parses the description again on each call, so nothing is cached here. An absent or
// unreadable description gives an empty list, which callers can't tell from a machine without
// recorders.
std::vector<Recorder> recorders() {
    std::vector<Recorder> out;
    const machine::Description& d = machine::get();
    if (!d.present) return out;
    std::string bytes;
    DWORD err = 0;
    if (!ini::read_file(d.file, bytes, &err)) return out;
    ini::Document doc = ini::Document::decode(bytes, false);
    // Looks up "<letter>.<name>" in [Drives], such as "E.Vendor" for letter E. When the key is
    // missing, v keeps its old text, so v may be used only after a true result.
    auto value = [&](WCHAR l, const char16_t* key, std::string& v) {
        std::u16string k(1, l);
        k += key;
        std::u16string w;
        if (!doc.find(u"Drives", k, w)) return false;
        v = narrow(std::u16string(ini::unquote(w)));
        return true;
    };
    for (WCHAR l = u'A'; l < u'Z'; ++l) {
        const machine::Drive* drive = machine::find_drive(l);
        std::string v;
        if (!drive || drive->type != machine::kDriveCdrom || !value(l, u".Recorder", v)) continue;
        Recorder r;
        r.letter = l;
        // All three numbers must be there and lie in 0 to 255, because RecorderDevice::control
        // later narrows them to UCHAR. "1,0,0" gives bus 1, target 0, lun 0; "1,0" drops the drive
        // from the list.
        if (sscanf(v.c_str(), "%d,%d,%d", &r.bus, &r.target, &r.lun) != 3 || r.bus < 0 || r.bus > 255 ||
            r.target < 0 || r.target > 255 || r.lun < 0 || r.lun > 255)
            continue;
        value(l, u".Vendor", r.vendor);
        value(l, u".Product", r.product);
        value(l, u".Revision", r.revision);
        if (value(l, u".Writes", v)) r.writes = words(v);
        if (value(l, u".Features", v)) {
            auto f = words(v);
            r.test_write = has_word(f, "test");
            r.burnfree = has_word(f, "burnfree");
            r.eject = has_word(f, "eject");
        }
        value(l, u".DriverFlags", r.driver_flags);
        value(l, u".Modes", r.modes);
        // An empty device counts as none: RecorderDevice::control takes an empty r.device as the
        // sign of a virtual recorder.
        if (value(l, u".Device", v) && !v.empty()) r.device = v;
        out.push_back(std::move(r));
    }
    return out;
}

// out is assigned only on a match. If two letters claim one address, the lower letter wins, since
// recorders() goes through the letters in ascending order.
bool find(int bus, int target, int lun, Recorder& out) {
    for (auto& r : recorders())
        if (r.bus == bus && r.target == target && r.lun == lun) return out = r, true;
    return false;
}

bool find_letter(WCHAR letter, Recorder& out) {
    for (auto& r : recorders())
        if (r.letter == qor_upcase(letter)) return out = r, true;
    return false;
}

// 0 stands for an unknown or empty kind; no row of the table uses that number.
int profile_of(const std::string& kind) {
    const Profile* p = find_profile(kind);
    return p ? p->profile : 0;
}
bool kind_erasable(const std::string& kind) {
    const Profile* p = find_profile(kind);
    return p && p->erasable;
}
bool kind_writable(const std::string& kind) {
    const Profile* p = find_profile(kind);
    return p && p->writable;
}
bool kind_is_cd(const std::string& kind) {
    const Profile* p = find_profile(kind);
    return p && p->cd;
}
// In bytes: 734,003,200 is 700 MiB, or 358,400 blocks of 2,048 bytes, and 4,700,372,992 is
// 2,295,104 such blocks. An unknown kind is not a CD and so gets the larger figure.
uint64_t nominal_capacity(const std::string& kind) {
    return kind_is_cd(kind) ? 734003200ull : 4700372992ull;
}

namespace {

// The inverse of to_doc. Text keys that are missing leave the defaults of Medium in place, so a
// state file that holds only some of the keys still loads.
Medium from_doc(const ini::Document& doc) {
    Medium m;
    std::u16string v;
    // def covers only a missing key; a value that doesn't start with a number becomes 0 through
    // strtoll.
    auto num = [&](const char16_t* k, int64_t def) {
        if (!doc.find(u"Medium", k, v)) return def;
        return (int64_t)strtoll(narrow(v).c_str(), nullptr, 10);
    };
    if (doc.find(u"Medium", u"Kind", v)) m.kind = narrow(v);
    if (doc.find(u"Medium", u"Image", v)) m.image = narrow(v);
    if (doc.find(u"Medium", u"Status", v)) m.status = narrow(v);
    if (doc.find(u"Medium", u"Tray", v)) m.tray_open = v == u"open";
    m.capacity = (uint64_t)num(u"Capacity", 0);
    m.written = (uint64_t)num(u"Written", 0);
    // The default -1 keeps a missing limit apart from a limit of 0, and it survives the round
    // trip, since to_doc writes it as "-1".
    m.fail_after = num(u"FailAfterMiB", -1);
    m.hold_after = num(u"HoldAfterMiB", -1);
    return m;
}

// Writes every key that from_doc reads. A new field of Medium has to be added to both, or it is
// lost at the next update_medium.
void to_doc(const Medium& m, ini::Document& doc) {
    auto set = [&](const char16_t* k, const std::string& v) { doc.set(u"Medium", k, qor_from_utf8(v)); };
    set(u"Kind", m.kind);
    set(u"Capacity", std::to_string(m.capacity));
    set(u"Image", m.image);
    set(u"Status", m.status);
    set(u"Tray", m.tray_open ? "open" : "closed");
    set(u"Written", std::to_string(m.written));
    set(u"FailAfterMiB", std::to_string(m.fail_after));
    set(u"HoldAfterMiB", std::to_string(m.hold_after));
}

} // namespace

// False means that there is no path for the state file at all, and out is then untouched.
// virtual_command relies on this and goes on with a default Medium.
bool read_medium(WCHAR letter, Medium& out) {
    std::string name = state_name((char)qor_upcase(letter), ".ini");
    if (machine::state_file(name).empty()) return false;
    out = from_doc(machine::read_state_ini(name));
    return true;
}

// Runs change on the medium parsed inside update_state_ini, so it works on the state that is being
// updated and not on a copy from an earlier read_medium. When change returns false, nothing is
// unmounted or written.
bool update_medium(WCHAR letter, const std::function<bool(Medium&)>& change, DWORD* err) {
    const machine::Drive* drive = machine::find_drive(qor_upcase(letter));
    // The folder stays empty for a letter that is not a CD-ROM drive, and the unmount below is
    // then left out.
    const std::string folder = drive && drive->type == machine::kDriveCdrom ? drive->folder : std::string();
    return machine::update_state_ini(state_name((char)qor_upcase(letter), ".ini"),
                                     [&](ini::Document& doc, bool, DWORD*) {
                                         Medium m = from_doc(doc);
                                         if (!change(m)) return ini::Update::Keep;
                                         // A write, blank or eject: the letter no longer shows the old
                                         // medium's files.
                                         if (!folder.empty()) {
                                             // The result of the unmount is not looked at: a
                                             // folder that can't be unmounted does not stop the
                                             // change of the medium.
                                             DWORD ignored = 0;
                                             device::unmount_folder(folder, &ignored, true);
                                         }
                                         doc.encoding = ini::Encoding::Utf8;
                                         to_doc(m, doc);
                                         return ini::Update::Write;
                                     },
                                     err);
}

// Replaces whatever was in the drive. An empty kind takes the medium out: the status is emptied
// too, and virtual_command then reports that no medium is present.
bool insert_medium(WCHAR letter, const std::string& kind, uint64_t capacity, DWORD* err) {
    std::string image = machine::state_file(state_name((char)qor_upcase(letter), ".img"));
    if (image.empty()) {
        if (err) *err = ERROR_PATH_NOT_FOUND;
        return false;
    }
    return update_medium(
        letter,
        [&](Medium& m) {
            // Starting from a fresh Medium drops the written size, the tray state and the limits
            // of the medium before, so that none of them carries over to the new one.
            m = Medium{};
            m.kind = kind;
            m.capacity = capacity;
            m.status = kind.empty() ? "" : "blank";
            m.image = image;
            // O_TRUNC empties the image file left by the medium before, to agree with the "blank"
            // status; without it the old data would still be there.
            int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
            return true;
        },
        err);
}

// The error goes through a local, so *err changes only on failure and err may be null.
bool to_host(const std::u16string& win, std::string& host, DWORD* err) {
    DWORD e = 0;
    bool ok = machine::win_to_host(win, host, &e);
    if (!ok && err) *err = e;
    return ok;
}

bool to_win(const std::string& host, std::u16string& win) {
    return machine::host_to_win(host, win, nullptr);
}

namespace {

// One SCSI command: cdb, a data-in buffer, the status and fixed-format sense bytes.
struct Command {
    const UCHAR* cdb;
    UCHAR* data;
    DWORD size;  // buffer size; set to the bytes transferred
    UCHAR status = 0;
    UCHAR sense[24] = {};
};

// Ends a command with an error. Size 0 tells the caller that no data came back. In the sense
// bytes, 0x70 marks a current error in fixed format, and the 10 in byte 7 counts the bytes after
// it, 18 in all.
void check(Command& c, UCHAR key, UCHAR asc, UCHAR ascq) {
    c.status = 2; // CHECK CONDITION
    c.size = 0;
    memset(c.sense, 0, sizeof c.sense);
    c.sense[0] = 0x70;
    c.sense[2] = key;
    c.sense[7] = 10;
    c.sense[12] = asc;
    c.sense[13] = ascq;
}

// SCSI numbers are big-endian: 2,048 (0x00000800) becomes 00 00 08 00.
void put_be32(UCHAR* p, uint32_t v) {
    p[0] = (UCHAR)(v >> 24);
    p[1] = (UCHAR)(v >> 16);
    p[2] = (UCHAR)(v >> 8);
    p[3] = (UCHAR)v;
}

// Copies no more than the reply has, the CDB's allocation length asks for and the buffer holds. An
// INQUIRY reply of 36 bytes with an allocation length of 5 and a 36-byte buffer gives 5 bytes, and
// c.size reports 5.
void reply(Command& c, const UCHAR* bytes, DWORD n, DWORD alloc) {
    DWORD k = std::min({n, alloc, c.size});
    if (c.data && k) memcpy(c.data, bytes, k);
    c.size = k;
}

// INQUIRY text fields have a fixed width, are filled with blanks and have no terminating zero.
// "ABC" in a field of 8 gets five blanks; a longer text is cut at n.
void pad_copy(UCHAR* dst, const std::string& s, size_t n) {
    memset(dst, ' ', n);
    memcpy(dst, s.data(), std::min(n, s.size()));
}

// A virtual recorder answers from its medium's state file.
void virtual_command(const Recorder& r, Command& c) {
    Medium m;
    read_medium(r.letter, m);
    // An open tray hides the medium even though its kind stays in the state file, so closing the
    // tray brings the same medium back.
    const bool present = !m.kind.empty() && !m.tray_open;
    // Sense key 2 with code 3A is "medium not present"; the qualifier tells an open tray (02) from
    // a closed, empty one (01).
    auto not_ready = [&] { check(c, 2, 0x3A, m.tray_open ? 0x02 : 0x01); };
    const UCHAR op = c.cdb[0];
    // Zeroed, so the cases set only the bytes that differ from 0. The longest reply uses 36 of the
    // 64 bytes.
    UCHAR buf[64] = {};
    switch (op) {
    case 0x00: // TEST UNIT READY
        if (!present) return not_ready();
        c.size = 0;
        return;
    case 0x12: { // INQUIRY
        // Answered without looking at the medium, as a drive must identify itself even when empty.
        // Type 5 is a CD/DVD device, 0x80 marks removable media, and the 31 in byte 4 counts the
        // bytes after it: 36 - 5.
        buf[0] = 5;
        buf[1] = 0x80;
        buf[2] = 5;
        buf[3] = 2;
        buf[4] = 31;
        pad_copy(buf + 8, r.vendor, 8);
        pad_copy(buf + 16, r.product, 16);
        pad_copy(buf + 32, r.revision, 4);
        return reply(c, buf, 36, c.cdb[4]);
    }
    case 0x46: { // GET CONFIGURATION: the header with the current profile
        if (!present) return not_ready();
        // The length field doesn't count itself: 8 bytes of header less these 4 leave 4, so no
        // feature descriptors follow. For a CD-RW, bytes 6 and 7 become 00 0A.
        put_be32(buf, 4);
        int p = profile_of(m.kind);
        buf[6] = (UCHAR)(p >> 8);
        buf[7] = (UCHAR)p;
        return reply(c, buf, 8, (DWORD)c.cdb[7] << 8 | c.cdb[8]);
    }
    case 0x51: { // READ DISC INFORMATION
        if (!present) return not_ready();
        // Counts the bytes after the two-byte length field: 34 - 2.
        buf[1] = 32;
        UCHAR st = m.status == "blank" ? 0 : m.status == "appendable" ? 1 : m.status == "complete" ? 2 : 3;
        // The low two bits hold the disc status and 0x10 marks erasable media: a blank CD-RW gives
        // 0x10, a complete CD-R 0x02. A status text other than the three known ones gives 3.
        buf[2] = (UCHAR)(st | (kind_erasable(m.kind) ? 0x10 : 0));
        buf[3] = 1;
        return reply(c, buf, 34, (DWORD)c.cdb[7] << 8 | c.cdb[8]);
    }
    case 0x23: { // READ FORMAT CAPACITIES: one descriptor
        if (!present) return not_ready();
        buf[3] = 8;
        bool blank = m.status == "blank";
        // The size is in blocks: a blank medium of 734,003,200 bytes shows 358,400. Any other
        // status shows what was written, and descriptor type 2 in place of 1.
        put_be32(buf + 4, (uint32_t)((blank ? m.capacity : m.written) / 2048));
        buf[8] = blank ? 1 : 2;
        buf[10] = 0x08; // 2,048-byte blocks
        return reply(c, buf, 12, (DWORD)c.cdb[7] << 8 | c.cdb[8]);
    }
    case 0x1B: { // START STOP UNIT: 2 opens the tray, 3 closes it
        // Keeps the start bit (1) and the load/eject bit (2). The values 0 and 1 only start or
        // stop the disc, so they succeed and change nothing.
        int what = c.cdb[4] & 3;
        c.size = 0;
        if (what == 2 && m.tray_open) return check(c, 2, 0x3A, 0x02);
        if (what == 2 || what == 3) {
            DWORD err = 0;
            update_medium(
                r.letter,
                [&](Medium& x) {
                    x.tray_open = what == 2;
                    return true;
                },
                &err);
        }
        return;
    }
    default:
        return check(c, 5, 0x20, 0x00); // ILLEGAL REQUEST, invalid command
    }
}

// A real drive: SG_IO on its device node (not exercised by the tests of this tree).
bool device_command(const Recorder& r, Command& c, UCHAR cdbLength, DWORD timeoutSeconds) {
    // O_NONBLOCK lets the open succeed with no disc in the drive or with the tray open; without
    // it, TEST UNIT READY or a tray command could not reach an empty drive.
    int fd = ::open(r.device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(qor_errno_to_win(errno));
        return false;
    }
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = cdbLength;
    io.cmdp = const_cast<UCHAR*>(c.cdb);
    io.dxfer_direction = c.size ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    io.dxferp = c.data;
    io.dxfer_len = c.size;
    io.sbp = c.sense;
    io.mx_sb_len = sizeof c.sense;
    // SG_IO counts in milliseconds: 30 seconds become 30,000.
    io.timeout = timeoutSeconds * 1000;
    int rc = ioctl(fd, SG_IO, &io);
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (rc != 0) {
        SetLastError(qor_errno_to_win(e));
        return false;
    }
    c.status = io.status;
    // resid is the part of the buffer that was not transferred: 96 bytes asked for with a resid of
    // 60 leave 36.
    c.size = c.size - (DWORD)io.resid;
    return true;
}

// The object behind an open recorder volume. It keeps the Recorder as it was at open time, so
// later edits of the description don't reach open handles. Only control does any work; plain reads
// and writes are refused.
class RecorderDevice : public device::DeviceObject {
public:
    RecorderDevice(DWORD access, mode_t mode, Recorder r)
        : DeviceObject(KType::Device, access, mode), m_rec(std::move(r)) {}

    bool read(int, void*, DWORD, DWORD* done) override {
        *done = 0;
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    bool write(int, const void*, DWORD, DWORD* done) override {
        *done = 0;
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }

    bool control(int, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) override {
        if (code == IOCTL_SCSI_GET_ADDRESS) {
            if (!out || outSize < sizeof(SCSI_ADDRESS)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return false;
            }
            // The bus number goes out as the port number, with path 0, so callers find
            // "bus,target,lun" of the description as port, target and lun.
            SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), (UCHAR)m_rec.bus, 0, (UCHAR)m_rec.target, (UCHAR)m_rec.lun};
            memcpy(out, &a, sizeof a);
            *returned = sizeof a;
            return true;
        }
        if (code != IOCTL_SCSI_PASS_THROUGH_DIRECT) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return false;
        }
        SCSI_PASS_THROUGH_DIRECT req{};
        // The same structure comes in and goes back out with the results, so both buffers must
        // hold all of it.
        if (!in || inSize < sizeof req || !out || outSize < sizeof req) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        memcpy(&req, in, sizeof req);
        // The structure's Cdb has room for 16 bytes and Command::sense for 24. The sum is taken in
        // 64 bits because offset 0xFFFFFFF0 plus 24 would wrap to 8 in 32 bits and pass the test.
        if (req.CdbLength == 0 || req.CdbLength > 16 || (req.DataTransferLength && !req.DataBuffer) ||
            req.SenseInfoLength > 24 ||
            (req.SenseInfoLength && (uint64_t)req.SenseInfoOffset + req.SenseInfoLength > outSize)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // Only a data-in request gets a size. For others the size is 0, so reply copies nothing
        // and device_command asks for no transfer.
        Command c{req.Cdb, (UCHAR*)req.DataBuffer, req.DataIn == SCSI_IOCTL_DATA_IN ? req.DataTransferLength : 0};
        if (m_rec.device.empty()) {
            virtual_command(m_rec, c);
        } else if (!device_command(m_rec, c, req.CdbLength, req.TimeOutValue)) {
            return false;
        }
        // A SCSI error is still a successful control call: the caller has to look at ScsiStatus
        // and the sense bytes. DataTransferLength now holds the bytes that were really
        // transferred.
        req.ScsiStatus = c.status;
        req.DataTransferLength = c.size;
        memcpy(out, &req, sizeof req);
        if (req.SenseInfoLength) memcpy((UCHAR*)out + req.SenseInfoOffset, c.sense, req.SenseInfoLength);
        *returned = sizeof req;
        return true;
    }

private:
    Recorder m_rec;
};

// Returning false declines the path and leaves *out alone. True means that the path was a
// recorder's and was dealt with: *out is then a handle, or INVALID_HANDLE_VALUE for a failed open.
bool open_recorder(const machine::DevicePath& dev, DWORD access, DWORD share, DWORD disposition, DWORD,
                   HANDLE* out) {
    (void)share;
    if (dev.kind != machine::DevicePath::Volume) return false;
    Recorder r;
    if (!find_letter(dev.letter, r)) return false;
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
        SetLastError(ERROR_ACCESS_DENIED);
        *out = INVALID_HANDLE_VALUE;
        return true;
    }
    // A handle is inserted with a file descriptor, and a recorder has none of its own, so
    // /dev/null fills the place. The real node is opened by device_command for each command.
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        SetLastError(ERROR_NOT_READY);
        *out = INVALID_HANDLE_VALUE;
        return true;
    }
    const bool wantRead = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    const bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
    auto obj = std::make_shared<RecorderDevice>((wantRead ? kAccRead : 0) | (wantWrite ? kAccWrite : 0),
                                                st.st_mode, std::move(r));
    HANDLE h = handle_insert(obj, fd, false);
    // The descriptor is closed here only when the insert fails; after success it belongs to the
    // handle.
    if (!h) {
        ::close(fd);
        *out = INVALID_HANDLE_VALUE;
        return true;
    }
    SetLastError(ERROR_SUCCESS);
    *out = h;
    return true;
}

// Constructing g_install during static initialisation registers the opener, so no other code has
// to call into this part to make recorder volumes open.
struct Install {
    Install() { device::add_named_opener(&open_recorder); }
} g_install;

} // namespace

} // namespace qor::recorder
