// Recorder discovery through cdrecord's bus scan, capability report and drive check; drive letters of
// the recorders; the selected recorder's disc state through SCSI commands, with the Image Mastering
// query as a fallback.
#include "OpticalInternal.h"
#include "QorPub.h"
#include "QorPub2Module.h"
#include <qorwin/scsi.h>
#include <cstdio>
#include <cstring>

#ifndef REGDB_E_CLASSNOTREG
// Finds the recorders in three cdrecord passes and answers questions about the selected one.
// QorProbeRecorder sets m_phase before each pass, and FlushOutput sorts the lines by it into
// devices, capabilities and driver options, three arrays that share one index. QorSelectRecorder
// stores such an index, and QorGetRecorderInfo then asks the drive by SCSI, or failing that Image
// Mastering, and fills the shared media state. The disc calls just read that state, so the order
// is probe, select, query. A new probe drops both selection and media state.
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#endif

namespace {

// Milliseconds for one pause. pause_between waits six of them, so the default makes about 3
// seconds between attempts.
std::atomic<DWORD> g_pause{500};

bool starts(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}
bool wstarts(const WCHAR* s, const WCHAR* prefix) {
    return wcsncmp(s, prefix, wcslen(prefix)) == 0;
}

// Copies at most n characters of s (stopping at NUL) into a field of n + 1, trailing blanks removed.
void set_field(WCHAR* field, size_t n, const WCHAR* s, size_t len) {
    len = std::min(len, n);
    memcpy(field, s, len * sizeof(WCHAR));
    field[len] = 0;
    while (len > 0 && field[len - 1] == u' ') field[--len] = 0;
}

// Reads "'text'" at p into a field of n characters; advances p past the closing quote.
bool quoted(const WCHAR*& p, WCHAR* field, size_t n) {
    if (*p != u'\'') return false;
    const WCHAR* start = p + 1;
    const WCHAR* end = start;
    while (*end && *end != u'\'') ++end;
    // On failure p is left where it was. An empty pair of quotes fails too, so a device with an
    // empty vendor gets no class or letter.
    if (*end != u'\'' || end == start) return false; // %[^'] needs one character
    // Text longer than the field is cut, but p still moves behind the closing quote, so the next
    // field is found.
    set_field(field, n, start, (size_t)(end - start));
    p = end + 1;
    return true;
}

void copy_text(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The index plus 1 becomes deviceClass, because 0 is kept for CD-ROM and -1 for a device whose
// line could not be read. Changing the order changes those numbers.
const char16_t* const kClasses[] = {u"Communication", u"Disk", u"Juke Box", u"Optical Storage", u"Printer",
                                    u"Processor",     u"Scanner", u"Tape",  u"WORM"};

struct CapPhrase {
    const char* verb;
    const char* word;
    bool media;
    DWORD bit;
};
// The blank at the end of the media words matters: "CD-R " does not match "CD-RW " and "DVD-R "
// does not match "DVD-RAM ", so the order of rows is free.
constexpr CapPhrase kCaps[] = {
    {"write ", "CD-R ", true, kMediaCdr},
    {"write ", "CD-RW ", true, kMediaCdrw},
    {"write ", "DVD-R ", true, kMediaDvdr},
    {"write ", "DVD-RAM ", true, kMediaDvdram},
    {"support ", "test writing", false, kFeatureTestWrite},
    {"support ", "Buffer-Underrun-Free ", false, kFeatureBurnfree},
    {"support ", "ejection ", false, kFeatureEject},
};

} // namespace

DWORD OpticalPause() {
    return g_pause.load();
}

void qor_test_optical_pause(UINT milliseconds) {
    g_pause = milliseconds;
}

CDeviceManager::CDeviceManager() {
    memset(m_devices, 0, sizeof m_devices);
    for (auto& d : m_devices) d.bus = d.target = d.unit = -1;
    memset(m_options, 0, sizeof m_options);
    memset(m_caps, 0, sizeof m_caps);
}

CDeviceManager::~CDeviceManager() {
    Stop();
}

// The gate for calls that need a recorder: the device must be in the scanned range, be a CD-ROM
// class device and have a writable medium bit. Those bits come from the second pass, so before it
// has run the answer is false.
bool CDeviceManager::CanWrite(UINT index) const {
    if (index >= m_count || index >= kMaxDevices) return false;
    return m_devices[index].deviceClass == 0 &&
           (m_caps[index].media & (kMediaCdr | kMediaCdrw | kMediaDvdr | kMediaDvdram)) != 0;
}

void CDeviceManager::FlushOutput(const char* line) {
    if (starts(line, "Cdrecord-ProDVD-Clone")) return;
    const size_t len = strlen(line);
    if (m_phase == 0) {
        // Device lines begin with a tab; other scan output is dropped. Once the array is full,
        // further devices are ignored.
        if (m_count >= kMaxDevices || line[0] != '\t') return;
        int bus = 0, target = 0, unit = 0, number = 0, pos = -1;
        // %n is not counted among the 4 values and is stored just when the match gets that far, so
        // a position still at -1 exposes a line that broke off before the text.
        if (sscanf(line, "\t%d,%d,%d\t%d) %n", &bus, &target, &unit, &number, &pos) != 4 || pos < 0) return;
        const char* rest = line + pos;
        // These entries fill an address without giving a usable drive identity, so they are not
        // counted as devices.
        if (rest[0] == '*' || rest[0] == '?' || rest[0] == 'H' || starts(rest, "'' '' ''")) return;
        QOR_DEVICE& d = m_devices[m_count];
        memset(&d, 0, sizeof d);
        d.bus = bus;
        d.target = target;
        d.unit = unit;
        // Counted before the identity is read. A line that fails below still keeps its place with
        // class -1, and CanWrite then refuses it.
        ++m_count;
        WCHAR wide[1024];
        QorCharToTChar(rest, wide, 1024);
        const WCHAR* p = wide;
        d.deviceClass = -1;
        // The terms run from left to right and each moves p forward, so their order is the layout
        // of the line: vendor, blank, product, blank, revision.
        if (!quoted(p, d.vendor, 8) || *p++ != u' ' || !quoted(p, d.product, 16) || *p++ != u' ' ||
            !quoted(p, d.revision, 4))
            return;
        while (*p == u' ' || *p == u'\t') ++p;
        if (wstarts(p, u"Removable ")) {
            d.removable = 1;
            p += 10;
        }
        if (wstarts(p, u"CD-ROM")) {
            d.deviceClass = 0;
        } else {
            for (int i = 0; i < 9; ++i)
                if (wstarts(p, kClasses[i])) {
                    d.deviceClass = i + 1;
                    break;
                }
        }
        if (d.deviceClass == 0) {
            // The address is tried first because it tells two identical drives apart; the identity
            // comparison would return the first match. With no letter found, '?' is stored, and
            // opening that volume fails later.
            d.letter = FindLetterByAddress(bus, target, unit);
            if (!d.letter) d.letter = FindLetterByIdentity(d);
            if (!d.letter) d.letter = u'?';
        }
    } else if (m_phase == 1) {
        // "  Does" takes 6 characters and one blank, so the phrase starts at 7. "  Does write
        // CD-RW media" sets kMediaCdrw, while "  Does not write" is turned away here.
        if (m_capIndex >= kMaxDevices || !starts(line, "  Does") || len < 8 || line[6] != ' ' ||
            starts(line + 7, "not"))
            return;
        const char* words = line + 7;
        // A line states one ability, so the first match ends the search. Bits are added to what is
        // there, which is why QorProbeRecorder empties the record before each run.
        for (const CapPhrase& c : kCaps) {
            if (!starts(words, c.verb) || !starts(words + strlen(c.verb), c.word)) continue;
            (c.media ? m_caps[m_capIndex].media : m_caps[m_capIndex].features) |= c.bit;
            break;
        }
    } else if (m_phase == 2) {
        if (m_optionIndex >= kMaxDevices) return;
        QOR_DRIVER_OPTIONS& o = m_options[m_optionIndex];
        // Both labels are 16 characters with the colon, and one blank follows. A shorter line
        // gives the empty string at its end.
        const char* text = len >= 17 ? line + 17 : line + len;
        if (starts(line, "Driver flags   :")) {
            copy_text(o.driverFlags, sizeof o.driverFlags, text);
        } else if (starts(line, "Supported modes:")) {
            // One byte less than the field is offered, which leaves room for the added blank and
            // the terminator.
            copy_text(o.modes, sizeof o.modes - 1, text);
            size_t n = strlen(o.modes);
            o.modes[n] = ' ';
            o.modes[n + 1] = 0;
        }
    }
}

namespace {

// The state shared by the calls below: the scan results, the selected index, the last disc query
// and the optional factory. With no factory set, ImapiQuery fails at its first step.
struct Module {
    CDeviceManager devices;
    UINT selection = kNoRecorder;
    MEDIA_STATE media{};
    DiscMasterFactory factory = nullptr;
};

Module& module() {
    static Module* m = new Module; // never destroyed: the library's end may still run a listener
    return *m;
}

void clear_media(MEDIA_STATE& m) {
    m.known = m.writable = m.blank = m.erasable = m.large = FALSE;
    m.capacity = 0;
}

HANDLE open_volume(WCHAR letter, bool existingOnlyShare) {
    (void)existingOnlyShare;
    CString name;
    name.Format(u"\\\\.\\%c:", letter);
    // Pass-through requests need both read and write access. Sharing both lets the open succeed
    // while other programs hold the volume in the same way.
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// The CD-ROM letters, C to Z: a recorder never shares its address with a disk letter.
bool is_cdrom_letter(WCHAR l) {
    WCHAR root[4] = {l, u':', u'\\', 0};
    return GetDriveTypeW(root) == DRIVE_CDROM;
}

// One SCSI command through pass-through: data in (size may be 0); the status and sense bytes.
struct Transport {
    int mode = 2; // 0 pass-through, 1 ASPI, 2 none
    HANDLE volume = INVALID_HANDLE_VALUE;
    HMODULE aspi = nullptr;

    bool open(const QOR_DEVICE& d) {
        volume = open_volume(d.letter, false);
        if (volume != INVALID_HANDLE_VALUE) {
            mode = 0;
            return true;
        }
        // ASPI: the library is named, and this machine has none.
        aspi = LoadLibraryW(u"wnaspi32.dll");
        if (!aspi) return false;
        mode = 1;
        // Even when the library loads, the mode is then 1, for which send refuses to work, so the
        // caller has to treat the drive as unreachable.
        return false; // no ASPI entry points can be used here
    }
    void close() {
        if (volume != INVALID_HANDLE_VALUE) CloseHandle(volume);
        volume = INVALID_HANDLE_VALUE;
        mode = 2;
    }
    // Closes the volume on every way out, which is what lets scsi_query and FindLetterByIdentity
    // leave early without closing it themselves.
    ~Transport() { close(); }

    bool send(const UCHAR* cdb, UCHAR cdbLength, void* data, DWORD size, UCHAR* status = nullptr,
              UCHAR* sense = nullptr) {
        if (mode != 0) return false;
        SCSI_PASS_THROUGH_DIRECT_WITH_SENSE r{};
        r.sptd.Length = sizeof r.sptd;
        r.sptd.CdbLength = cdbLength;
        r.sptd.SenseInfoLength = sizeof r.sense;
        r.sptd.DataIn = SCSI_IOCTL_DATA_IN;
        r.sptd.DataTransferLength = size;
        r.sptd.TimeOutValue = 60;
        r.sptd.DataBuffer = data;
        // The sense bytes lie in the same structure behind the request, and the driver finds them
        // by this offset. That structure is both input and output below, so status and sense come
        // back in it.
        r.sptd.SenseInfoOffset = offsetof(SCSI_PASS_THROUGH_DIRECT_WITH_SENSE, sense);
        // The command field of the request holds 16 bytes, so cdbLength must not exceed that;
        // callers here pass 6 or 10.
        memcpy(r.sptd.Cdb, cdb, cdbLength);
        DWORD got = 0;
        if (!DeviceIoControl(volume, IOCTL_SCSI_PASS_THROUGH_DIRECT, &r, sizeof r, &r, sizeof r, &got, nullptr))
            return false;
        if (status) *status = r.sptd.ScsiStatus;
        if (sense) memcpy(sense, r.sense, sizeof r.sense);
        // True means that the request was carried out by the driver. Whether the drive accepted
        // the command is told by the status byte, so a caller that cares must ask for it.
        return true;
    }
};

// START STOP UNIT with the operation: 2 opens the tray, 3 closes it.
bool start_stop(Transport& t, UCHAR operation) {
    UCHAR cdb[6] = {0x1B, 0, 0, 0, operation, 0};
    UCHAR status = 0, sense[24] = {};
    if (!t.send(cdb, 6, nullptr, 0, &status, sense)) return false;
    if (status == 0) return true;
    // The drive answers that it is not ready because there is no medium and the tray is open. The
    // request to open is then turned into one to close, so the call works as a toggle.
    if (operation != 3 && (sense[2] & 0x0F) == 2 && sense[12] == 0x3A && sense[13] == 0x02) {
        cdb[4] = 3;
        return t.send(cdb, 6, nullptr, 0, &status, sense) && status == 0;
    }
    return false;
}

// One SCSI attempt on the selected recorder.
bool scsi_query(MEDIA_STATE& m) {
    CDeviceManager& dm = module().devices;
    UINT sel = module().selection;
    if (!dm.CanWrite(sel)) return false;
    Transport t;
    if (!t.open(dm.m_devices[sel])) return false;
    UCHAR cfg[8] = {};
    UCHAR cdb[10] = {0x46, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    if (!t.send(cdb, 10, cfg, sizeof cfg)) return false;
    // The current profile is a two-byte number, high byte first: 0x00 and 0x1B give 0x1B, DVD+R.
    ApplyProfile(cfg[6] << 8 | cfg[7], m);

    UCHAR info[2048] = {};
    UCHAR di[10] = {0x51, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0};
    if (!t.send(di, 10, info, sizeof info)) return false;
    // The low two bits of byte 2 hold the disc status, where 0 is an empty disc; bit 4 says that
    // it can be erased.
    m.blank = (info[2] & 3) == 0;
    m.erasable = (info[2] & 0x10) != 0;

    UCHAR cfg2[192] = {};
    UCHAR cdb2[10] = {0x46, 0, 0, 0, 0, 0, 0, 0, 192, 0};
    if (!t.send(cdb2, 10, cfg2, sizeof cfg2)) return false;
    UCHAR head[4] = {};
    UCHAR fc[10] = {0x23, 0, 0, 0, 0, 0, 0, 0, 4, 0};
    if (!t.send(fc, 10, head, sizeof head)) return false;
    UINT listLength = head[3];
    // The first read fetches just the 4-byte header to learn the list's length. It must be whole
    // descriptors of 8 bytes, so it is at most 248, and with the header 252 still fits both the
    // length byte and the buffer.
    if (listLength == 0 || listLength % 8) return false;
    UCHAR list[260] = {};
    fc[8] = (UCHAR)(listLength + 4);
    if (!t.send(fc, 10, list, listLength + 4)) return false;
    if ((list[8] & 3) == 3) return false; // no medium
    UINT64 capacity = 0;
    for (UINT i = 0; i < listLength / 8; ++i) {
        const UCHAR* d = list + 4 + i * 8;
        UINT64 blocks = (UINT64)d[0] << 24 | (UINT64)d[1] << 16 | (UINT64)d[2] << 8 | d[3];
        UINT blockLength = (UINT)d[5] << 16 | (UINT)d[6] << 8 | d[7];
        // Adds descriptors of type 1 with 2048-byte blocks. The bytes 00 05 78 00 01 00 08 00 mean
        // 358400 blocks of 2048 and add 734003200. The 64-bit type is needed because DVD sizes
        // exceed 32 bits.
        if (blockLength == 2048 && (d[4] & 3) == 1) capacity += blocks * 2048;
    }
    m.capacity = capacity;
    // A blank disc that reports no capacity holds the nominal size of its kind; a smaller one keeps its own.
    if (m.blank && m.capacity == 0) m.capacity = m.large ? 4682940416ull : 734003200ull;
    return true;
}

// Waits the pause six times, asking for a cancel before each: false when cancelled.
bool pause_between(IQorNotify2* notify) {
    for (int i = 0; i < 6; ++i) {
        // Asked before each of the six pauses, so a cancel is noticed after one pause at most and
        // not after the whole wait.
        if (notify->IsCancelled()) return false;
        Sleep(OpticalPause());
    }
    return true;
}

CString launch_line(const WCHAR* args, const CString& address) {
    CString cmd;
    cmd.Format(u"\"%scdrecord.exe\" %s", Pub2HostFolder().GetString(), args);
    // The bus scan passes an empty address, as it looks for devices and can't name one.
    if (!address.IsEmpty()) {
        cmd += u" dev=";
        cmd += address;
    }
    return cmd;
}

BOOL launch(CDeviceManager& dm, CString cmd) {
    // Waits for the tool to end, so phase and index stay right for the lines that arrive. The
    // command is a copy because Launch is given its buffer.
    return dm.Launch(cmd.GetBuffer(), TRUE);
}

CString address_of(const QOR_DEVICE& d) {
    CString a;
    a.Format(u"%d,%d,%d", d.bus, d.target, d.unit);
    return a;
}

} // namespace

CDeviceManager& Devices() {
    return module().devices;
}
UINT& Selection() {
    return module().selection;
}
MEDIA_STATE& Media() {
    return module().media;
}
void SetDiscMasterFactory(DiscMasterFactory f) {
    module().factory = f;
}

// Compares cdrecord's bus, target and unit with the port, target and logical unit that Windows
// gives for each CD-ROM letter. Returns 0 when none agrees; volumes that can't be opened are
// passed over.
WCHAR FindLetterByAddress(int bus, int target, int unit) {
    for (WCHAR l = u'C'; l <= u'Z'; ++l) {
        if (!is_cdrom_letter(l)) continue;
        HANDLE h = open_volume(l, true);
        if (h == INVALID_HANDLE_VALUE) continue;
        SCSI_ADDRESS a{};
        DWORD got = 0;
        BOOL ok = DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, &got, nullptr);
        CloseHandle(h);
        if (ok && a.PortNumber == bus && a.TargetId == target && a.Lun == unit) return l;
    }
    return 0;
}

WCHAR FindLetterByIdentity(const QOR_DEVICE& d) {
    char vendor[32], product[32], revision[32];
    QorTCharToChar(d.vendor, vendor, sizeof vendor);
    QorTCharToChar(d.product, product, sizeof product);
    QorTCharToChar(d.revision, revision, sizeof revision);
    // Drives pad these fields with blanks. set_field trimmed the scanned text in the same way, so
    // both sides can be compared whole.
    auto field = [](const UCHAR* p, size_t n) {
        std::string s((const char*)p, n);
        while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
        return s;
    };
    for (WCHAR l = u'C'; l <= u'Z'; ++l) {
        if (!is_cdrom_letter(l)) continue;
        Transport t;
        t.volume = open_volume(l, true);
        if (t.volume == INVALID_HANDLE_VALUE) continue;
        // The volume is opened directly and not through open(), so the mode must be set by hand or
        // send would refuse.
        t.mode = 0;
        UCHAR data[192] = {};
        UCHAR cdb[6] = {0x12, 0, 0, 0, 192, 0};
        UCHAR status = 0;
        // A drive that rejects the inquiry is skipped, since the buffer would then not hold an
        // identity.
        if (!t.send(cdb, 6, data, sizeof data, &status) || status != 0) continue;
        // Whole trimmed fields: an empty vendor is not a prefix of every drive.
        if (field(data + 8, 8) == vendor && field(data + 16, 16) == product && field(data + 32, 4) == revision)
            return l;
    }
    return 0;
}

void ApplyProfile(int profile, MEDIA_STATE& m) {
    struct Row {
        int profile;
        const char16_t* name;
        bool cd, readOnly;
    };
    static const Row rows[] = {
        {0x08, u"CD-ROM", true, true},
        {0x09, u"CD-R", true, false},
        {0x0A, u"CD-RW", true, false},
        {0x10, u"DVD-ROM", false, true},
        {0x11, u"DVD-R", false, false},
        {0x12, u"DVD-RAM", false, false},
        {0x13, u"DVD-RW RESTRICTEDOVERWRITE", false, false},
        {0x14, u"DVD-RW SEQUENTIAL", false, false},
        {0x15, u"DVD-R DL", false, false},
        {0x16, u"DVD-R DL", false, false},
        {0x1A, u"DVD+RW", false, false},
        {0x1B, u"DVD+R", false, false},
        {0x2A, u"DVD+RW DL", false, false},
        {0x2B, u"DVD+R DL", false, false},
        {0x40, u"BD-ROM", false, true},
        {0x41, u"BD-R SRM", false, false},
        {0x42, u"BD-R RRM", false, false},
        {0x43, u"BD-RE", false, false},
        {0x50, u"HD DVD-ROM", false, true},
        {0x51, u"HD DVD-R", false, false},
        {0x52, u"HD DVD-RAM", false, false},
    };
    // Starts from a known, writable, large disc and lets the matching row take properties away:
    // 0x0A, CD-RW, loses large, and 0x10, DVD-ROM, loses writable.
    m.known = m.writable = m.large = TRUE;
    for (const Row& r : rows)
        if (r.profile == profile) {
            m.name = r.name;
            if (r.cd) m.large = FALSE;
            if (r.readOnly) m.writable = FALSE;
            return;
        }
    m.name = u"UNKNOWN";
    // Profile 0, an empty drive, ends here too. Writable and large stay TRUE, so readers must test
    // known first, as QorIsDiscReady and QorGetDiscText do.
    m.known = FALSE;
}

BOOL ImapiQuery(IQorNotify2* notify, MEDIA_STATE& m) {
    IDiscMaster* master = nullptr;
    HRESULT hr = module().factory ? module().factory(&master) : REGDB_E_CLASSNOTREG;
    if (FAILED(hr) || !master) return FALSE;
    IEnumDiscRecorders* list = nullptr;
    IDiscRecorder* rec = nullptr;
    ULONG fetched = 0;
    // The calls depend on each other, so the first failure stops the chain. The list may or may
    // not exist by then, and it is released just if it does.
    if (FAILED(master->Open()) || FAILED(master->EnumDiscRecorders(&list)) || !list ||
        list->Next(1, &rec, &fetched) != S_OK || !rec) {
        if (list) list->Release();
        master->Close();
        master->Release();
        return FALSE;
    }
    // The recorder holds its own reference, so the list is no longer needed.
    list->Release();
    BOOL known = FALSE;
    if (FAILED(rec->OpenExclusive())) {
        if (notify) notify->Message(2, Pub2String(STR_FAIL_OPEN_DISC));
    } else {
        LONG type = 0, flags = 0;
        BYTE sessions = 0, lastTrack = 0;
        ULONG start = 0, next = 0, freeBlocks = 0;
        if (SUCCEEDED(rec->QueryMediaType(&type, &flags))) {
            if (FAILED(rec->QueryMediaInfo(&sessions, &lastTrack, &start, &next, &freeBlocks))) {
                m.large = FALSE;
            } else {
                // Blocks of 2 KiB are counted in KiB, and 1048576 KiB is 1 GiB. 360000 blocks give
                // 720000, a CD; 2298496 give 4596992, a large disc. The cast comes before the sum
                // so it can't overflow 32 bits.
                m.large = ((UINT64)next + freeBlocks) * 2 >= 1048576;
                // Counts about 2042 bytes for a block of 2048, a little under the real space:
                // 360000 free blocks give 735068160 bytes, not 737280000.
                m.capacity = (UINT64)((double)freeBlocks * 1024 * 1.994);
                m.known = known = TRUE;
                if (flags == 0) {
                    m.writable = freeBlocks != 0;
                    if (freeBlocks) m.blank = next < 2;
                } else {
                    if (flags & 1) m.blank = m.writable = TRUE;
                    if (flags & 2) m.erasable = m.writable = TRUE;
                    if (flags & 4) m.writable = TRUE;
                    // Free blocks overrule the flags: the disc counts as writable, and as blank
                    // just when the next writable address is still 0 or 1.
                    if (freeBlocks) {
                        m.blank = next < 2;
                        m.writable = TRUE;
                    }
                }
            }
        }
        // Matches the successful OpenExclusive, so it stands inside this branch. The releases
        // below are needed in both.
        rec->Close();
    }
    rec->Release();
    master->Close();
    master->Release();
    return known;
}

BOOL QorProbeRecorder(IQorNotify2* notify) {
    if (!notify) return FALSE;
    Module& mod = module();
    CDeviceManager& dm = mod.devices;
    // The scan renumbers the devices, so an index kept from before could point to another drive.
    mod.selection = kNoRecorder;
    notify->Message(0x102, Pub2String(STR_WAIT_FOR_REFRESH));
    clear_media(mod.media);

    dm.m_phase = 0;
    dm.m_count = 0;
    // The result is not needed: after a failed launch the count stays 0 and both loops below have
    // no work.
    launch(dm, launch_line(u"-scanbus", CString()));

    if (notify->IsCancelled()) return FALSE;
    dm.m_phase = 1;
    for (UINT i = 0; i < dm.m_count; ++i) {
        dm.m_caps[i] = QOR_CAPABILITY{};
        // Tells FlushOutput which record the coming lines belong to, so it has to be set before
        // the launch. Devices of another class still get an emptied record.
        dm.m_capIndex = i;
        if (dm.m_devices[i].deviceClass == 0 &&
            !launch(dm, launch_line(u"-prcap", address_of(dm.m_devices[i]))))
            break;
    }

    if (notify->IsCancelled()) return FALSE;
    dm.m_phase = 2;
    for (UINT i = 0; i < dm.m_count; ++i) {
        memset(&dm.m_options[i], 0, sizeof dm.m_options[i]);
        dm.m_optionIndex = i;
        // CanWrite depends on the capabilities from the pass above, so this pass can't move ahead
        // of it. Recorders alone are asked, and a failed launch ends the loop.
        if (dm.CanWrite(i) && !launch(dm, launch_line(u"-checkdrive", address_of(dm.m_devices[i])))) break;
    }
    return TRUE;
}

UINT QorGetDeviceCount() {
    return module().devices.m_count;
}

BOOL QorGetDiscName(UINT index, CString& name, CString& description) {
    CDeviceManager& dm = module().devices;
    // Indices run over all scanned devices, including those that can't write. A caller listing
    // recorders should go on after FALSE until QorGetDeviceCount is reached.
    if (!dm.CanWrite(index)) return FALSE;
    const QOR_DEVICE& d = dm.m_devices[index];
    name.Format(qor_runtime_format(Pub2String(STR_CDRW_NAME)), d.letter);
    description.Format(u"%s %s %s", (const WCHAR*)d.vendor, (const WCHAR*)d.product, (const WCHAR*)d.revision);
    return TRUE;
}

BOOL QorSelectRecorder(UINT index, WCHAR& driveLetter) {
    CDeviceManager& dm = module().devices;
    if (!dm.CanWrite(index)) return FALSE;
    // Changes the index alone. The media state still describes the previous query until
    // QorGetRecorderInfo runs; a refused index leaves the old selection in place.
    module().selection = index;
    driveLetter = dm.m_devices[index].letter;
    return TRUE;
}

BOOL QorGetRecorderInfo(IQorNotify2* notify) {
    if (!notify) return FALSE;
    MEDIA_STATE& m = module().media;
    notify->Message(0x102, Pub2String(STR_WAIT_FOR_REFRESH));
    clear_media(m);
    // Up to five SCSI attempts come first, then five by Image Mastering. Each failure is followed
    // by six pauses, so with the default of 500 ms a drive without a usable disc takes at least 30
    // seconds before FALSE.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (scsi_query(m)) return TRUE;
        if (!pause_between(notify)) return FALSE;
    }
    // COM needs no initialisation on this machine.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (ImapiQuery(notify, m)) {
            // Image Mastering reports free space, which can be 0; the nominal size of a DVD or CD
            // then takes its place, whether or not the disc is blank.
            if (m.capacity == 0) m.capacity = m.large ? 4682940416ull : 734003200ull;
            return TRUE;
        }
        if (!pause_between(notify)) return FALSE;
    }
    return FALSE;
}

BOOL QorIsDiscReady() {
    const MEDIA_STATE& m = module().media;
    return module().selection < kNoRecorder && m.known && m.writable && m.blank;
}

BOOL QorGetDiscInfo(UINT64& capacity, int& blank, int& erasable) {
    const MEDIA_STATE& m = module().media;
    capacity = m.capacity;
    blank = m.blank;
    erasable = m.erasable;
    // The result is the disc's size class, TRUE for one larger than a CD, and not a sign of
    // success.
    return m.large;
}

void QorGetDiscText(WCHAR driveLetter, CString& name, CString& state) {
    const MEDIA_STATE& m = module().media;
    // The order of the tests matters, as each relies on those before it: writable means something
    // just for a known disc, and blank just for a writable one.
    if (module().selection >= kNoRecorder) {
        name.Format(u"%c: %s", driveLetter, Pub2String(STR_EMPTY));
        state = Pub2String(STR_OPEN_EXCLUSIVE_FAILED);
    } else if (!m.known) {
        name.Format(u"%c: %s", driveLetter, Pub2String(STR_EMPTY));
        state = Pub2String(STR_NO_CD_PRESENT);
    } else if (!m.writable) {
        name.Format(u"%c: %s %s", driveLetter, Pub2String(STR_NON_WRITABLE_CD), m.name.GetString());
        state = Pub2String(STR_NON_WRITABLE_CD);
    } else if (m.blank) {
        name.Format(u"%c: %s %s %s", driveLetter, Pub2String(STR_BLANK), Pub2String(STR_WRITABLE),
                    m.name.GetString());
        state = Pub2String(STR_BLANK_CD);
    } else {
        name.Format(u"%c: %s %s %s", driveLetter, Pub2String(STR_NON_BLANK), Pub2String(STR_WRITABLE),
                    m.name.GetString());
        state = Pub2String(STR_NO_BLANK_CD);
    }
}

void QorStartStopUnit() {
    CDeviceManager& dm = module().devices;
    UINT sel = module().selection;
    if (sel >= dm.m_count || sel >= kMaxDevices) return;
    Transport t;
    if (!t.open(dm.m_devices[sel])) return;
    // Both results are ignored. If the tray was already open, the first call closes it and the
    // second finds it closed.
    start_stop(t, 2);
    start_stop(t, 3);
}
