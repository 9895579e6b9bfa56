// The optical part's internals: the recorder table and its cdrecord parser, the tool runner and its
// output parser (internal to the library; its tests reach them through QorPub2_obj).
#pragma once
#include "ConsolePipe.h"
#include "QorOptical.h"
#include <atomic>
#include <vector>

constexpr UINT kMaxDevices = 128;
constexpr UINT kNoRecorder = 128;

struct QOR_DEVICE {
    BYTE removable;
    int deviceClass; // 0 CD-ROM .. 9 WORM, -1 other
    WCHAR vendor[9];
    WCHAR product[17];
    WCHAR revision[5];
    WCHAR letter; // '?' not found, 0 for other classes
    int bus, target, unit;
};

struct QOR_DRIVER_OPTIONS {
    char driverFlags[1024];
    char modes[1024];
};

struct QOR_CAPABILITY {
    DWORD media;
    DWORD features;
};

// Capability bits.
constexpr DWORD kMediaCdr = 0x2, kMediaCdrw = 0x8, kMediaDvdr = 0x40, kMediaDvdram = 0x100;
constexpr DWORD kFeatureTestWrite = 0x100, kFeatureBurnfree = 0x200, kFeatureEject = 0x800;

class CDeviceManager : public CConsolePipe {
public:
    CDeviceManager();
    ~CDeviceManager() override;
    void FlushOutput(const char* line) override;

    int m_phase = -1;
    QOR_DEVICE m_devices[kMaxDevices];
    UINT m_count = 0;
    QOR_DRIVER_OPTIONS m_options[kMaxDevices];
    UINT m_optionIndex = 0;
    QOR_CAPABILITY m_caps[kMaxDevices];
    UINT m_capIndex = 0;

    bool CanWrite(UINT index) const;
};

struct MEDIA_STATE {
    BOOL known, writable, blank, erasable, large;
    UINT64 capacity;
    CString name;
};

// Module state of the discovery half.
CDeviceManager& Devices();
UINT& Selection();
MEDIA_STATE& Media();

// The drive letters of a recorder: by SCSI address, by INQUIRY identity (0 when none).
WCHAR FindLetterByAddress(int bus, int target, int unit);
WCHAR FindLetterByIdentity(const QOR_DEVICE& d);

// The media-state profile table: sets name, known, writable and large.
void ApplyProfile(int profile, MEDIA_STATE& m);

// The Image Mastering interfaces the fallback query uses (this-call, no reference counting beyond Release).
class IDiscRecorder {
public:
    virtual HRESULT OpenExclusive() = 0;
    virtual HRESULT QueryMediaType(LONG* type, LONG* flags) = 0;
    virtual HRESULT QueryMediaInfo(BYTE* sessions, BYTE* lastTrack, ULONG* startAddress, ULONG* nextWritable,
                                   ULONG* freeBlocks) = 0;
    virtual HRESULT Close() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IDiscRecorder() = default;
};
class IEnumDiscRecorders {
public:
    virtual HRESULT Next(ULONG count, IDiscRecorder** recorders, ULONG* fetched) = 0;
    virtual ULONG Release() = 0;

protected:
    ~IEnumDiscRecorders() = default;
};
class IDiscMaster {
public:
    virtual HRESULT Open() = 0;
    virtual HRESULT EnumDiscRecorders(IEnumDiscRecorders** out) = 0;
    virtual HRESULT Close() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IDiscMaster() = default;
};
// Creates the disc master object; the default has none on this machine (REGDB_E_CLASSNOTREG).
using DiscMasterFactory = HRESULT (*)(IDiscMaster** out);
void SetDiscMasterFactory(DiscMasterFactory f);
// One Image Mastering attempt: the answer is known.
BOOL ImapiQuery(IQorNotify2* notify, MEDIA_STATE& m);

// The tool runner.
class CCore : public CConsolePipe {
public:
    CCore();
    ~CCore() override;
    void FlushOutput(const char* line) override;
    void ProcessEnded() override;

    BYTE m_succeeded = 0;
    int m_operation = -1; // -1 none, 0 eject/load, 1 blank, 3 cdburn, 4 cdrecord write, 6 mkisofs
    int m_parseState = 0;
    BYTE m_writing = 0;
    UINT64 m_totalMiB = 0;
    UINT64 m_doneMiB = 0;
    UINT m_trackIndex = 0;
    std::vector<UINT64> m_trackSizes;
    ICdNotify* m_notify = nullptr;
    UINT m_prefixLength = 0;

    // The run's end: the tool's exit code (kept by ProcessEnded), whether it was stopped, whether a
    // run that does not wait still parses.
    std::atomic<DWORD> m_exitCode{0};
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_killed{false};
    std::atomic<bool> m_background{false};

    // Resets the run state for a run of the kind.
    void Reset(int operation, ICdNotify* notify);
    void CdrecordError(const char* text);
    void MkisofsError(const char* text);
    void Send(UINT code, const CString& text);
    // Sets the line end byte (the pipe's, inherited).
    void SetLineEnd(char c) { m_chLineEnd = c; }
    char LineEnd() const { return m_chLineEnd; }
    // Runs a command line: Launch, and for a waiting run whether the tool ran to its end.
    BOOL Run(CString commandLine, BOOL wait);
    // The result of a create or burn run: launched, succeeded, exit code 0, not stopped or cancelled.
    BOOL Result(BOOL launched);
};

CCore& Core();

// "/cygdrive/" form and slash form of a Windows path; a command-line argument quoted by the Windows rules.
CString CygdrivePath(const CString& path);
CString SlashPath(const CString& path);
CString QuoteArg(const CString& arg);

extern const WCHAR* const g_charsets[37];
extern const WCHAR* const g_blankModes[4];
extern const WCHAR* const g_writeModes[6];

// The pause between attempts of a disc-state query.
DWORD OpticalPause();
