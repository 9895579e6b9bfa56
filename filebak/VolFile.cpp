// The byte stream of one file backup across its volume files.
#include "VolFile.h"
#include "QorDebug.h"
#include "QorError.h"
#include <climits>

CVolFile::CVolFile(IQorArcOwner* owner) : m_owner(owner) {
    Reset();
}

// Closes the file but deletes nothing: after a failed backup the caller must call Delete to remove
// its volumes.
CVolFile::~CVolFile() {
    CloseVolume();
}

// Nothing else clears m_writeError, so a stream that failed can be written again after this. The
// owner, folder and base name are kept.
void CVolFile::Reset() {
    CloseVolume();
    m_volHdr = ArcEmptyVolHdr();
    m_bakHdr = ArcEmptyBakHdr();
    m_first = 0;
    m_current = 0;
    m_main = -1;
    m_pos = 0;
    m_count = 0;
    m_writeError = 0;
}

void CVolFile::CloseVolume() {
    if (m_hVol != INVALID_HANDLE_VALUE) CloseHandle(m_hVol);
    m_hVol = INVALID_HANDLE_VALUE;
}

void CVolFile::SetArchive(const WCHAR* folder, const WCHAR* baseName) {
    m_folder = folder ? folder : u"";
    if (!m_folder.IsEmpty() && m_folder[m_folder.GetLength() - 1] != u'\\') m_folder += u'\\';
    m_base = baseName ? baseName : u"";
}

void CVolFile::SetFirstVolume(int volume) {
    m_first = volume;
    m_current = volume;
}

// Keeps the first failure in m_writeError and sets the last error to the one passed in; calls on a
// broken stream pass the stored one. An error of 0 becomes ERROR_WRITE_FAULT, since 0 in
// m_writeError means the stream is whole.
BOOL CVolFile::FailWrite(DWORD error) {
    if (!error) error = ERROR_WRITE_FAULT;
    if (!m_writeError) m_writeError = error;
    SetLastError(error);
    return FALSE;
}

BOOL CVolFile::CreateVolume() {
    if (m_writeError) return FailWrite(m_writeError);
    CString path = GetVolumePath(m_current);
    CloseVolume();
    m_hVol = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hVol == INVALID_HANDLE_VALUE) return FailWrite(GetLastError());
    m_volHdr.volume = m_current;
    // Counted up after the file exists and before its header is written: Delete stops short of
    // m_current, so a volume whose header fails is removed as well, while a name that could not be
    // created is left alone.
    ++m_current;
    if (!ArcWriteExact(m_hVol, &m_volHdr, VOLHDR_SIZE)) {
        DWORD e = GetLastError();
        CloseVolume();
        return FailWrite(e);
    }
    m_pos = VOLHDR_SIZE;
    return TRUE;
}

// Fills the open volume and starts the next one when there is more to write. 1,500 bytes into
// volumes of 1,024 become 998 behind the first 26-byte header and 502 in the second volume. A
// volume that is exactly full is closed, and the next file is made by the next write, so no empty
// volume is left at the end.
BOOL CVolFile::Write(const void* data, DWORD bytes) {
    if (m_writeError) return FailWrite(m_writeError);
    if (m_bakHdr.volumeSize < ARC_MIN_VOLUME_SIZE) m_bakHdr.volumeSize = ARC_MIN_VOLUME_SIZE;
    const BYTE* p = static_cast<const BYTE*>(data);
    while (bytes) {
        if (m_hVol == INVALID_HANDLE_VALUE && !CreateVolume()) return FALSE;
        UINT64 room = m_bakHdr.volumeSize - m_pos;
        DWORD n = bytes < room ? bytes : (DWORD)room;
        if (!ArcWriteExact(m_hVol, p, n)) {
            DWORD e = GetLastError();
            CloseVolume();
            return FailWrite(e);
        }
        p += n;
        bytes -= n;
        m_pos += n;
        m_count += n;
        if (m_pos >= m_bakHdr.volumeSize) CloseVolume();
    }
    return TRUE;
}

// GetComment reads from stream offset 0, so this must be the first write of the stream. A comment
// that is too long is refused without setting m_writeError, and the stream stays usable.
BOOL CVolFile::AddComment(const CString& comment) {
    UINT64 bytes = (UINT64)comment.GetLength() * 2;
    if (bytes > ARC_MAX_COMMENT_BYTES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write comment failed");
        return FALSE;
    }
    m_bakHdr.commentBytes = (WORD)bytes;
    if (!bytes) return TRUE;
    if (!Write(comment.GetString(), (DWORD)bytes)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write comment failed");
        return FALSE;
    }
    return TRUE;
}

BOOL CVolFile::AddBackupHdr() {
    if (m_writeError) {
        FailWrite(m_writeError);
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write BakHdr failed");
        return FALSE;
    }
    if (m_bakHdr.volumeSize < ARC_MIN_VOLUME_SIZE) m_bakHdr.volumeSize = ARC_MIN_VOLUME_SIZE;
    if (m_hVol != INVALID_HANDLE_VALUE) {
        // With volumes of 1,024 bytes and m_pos at 937, 87 bytes are left, one too few for the
        // header. They become zeros and the header opens the next volume. The gap counts as stream
        // bytes, because Seek expects volumeSize minus the volume header in each volume before the
        // last.
        UINT64 rest = m_bakHdr.volumeSize - m_pos;
        if (rest > 0 && rest < BAKHDR_SIZE) {
            // The tail gap: the header never spans two volumes.
            if (!ArcSetPos(m_hVol, m_bakHdr.volumeSize)) {
                FailWrite(GetLastError());
                QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Seek failed");
                return FALSE;
            }
            if (!SetEndOfFile(m_hVol)) {
                FailWrite(GetLastError());
                QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"SetEOF failed");
                return FALSE;
            }
            m_pos = m_bakHdr.volumeSize;
            m_count += rest;
            CloseVolume();
        }
    }
    // The size includes the header itself and must be in place before ArcSealBakHdr, whose
    // checksum would not match a later change.
    m_bakHdr.streamSize = m_count + BAKHDR_SIZE;
    ArcSealBakHdr(m_bakHdr);
    if (!Write(&m_bakHdr, BAKHDR_SIZE)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Write BakHdr failed");
        return FALSE;
    }
    CloseVolume();
    return TRUE;
}

void CVolFile::Delete() {
    CloseVolume();
    for (int v = m_first; v < m_current; ++v) {
        CString path = GetVolumePath(v);
        if (!DeleteFileW(path) && GetLastError() != ERROR_FILE_NOT_FOUND)
            QOR_TRACE(TRACE_WARN, 0xFFFFFFFF, u"Delete file '%s' failed", path.GetString());
    }
}

BOOL CVolFile::OpenVolume(int volume) {
    CString path = GetVolumePath(volume);
    CloseVolume();
    for (;;) {
        m_hVol = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (m_hVol != INVALID_HANDLE_VALUE) break;
        // Saved because NotifyRetry may change the last error; the caller gets the cause of the
        // failed open.
        DWORD e = GetLastError();
        if (!m_owner || !m_owner->NotifyRetry(STR_OPEN_VOL_FAIL, path)) {
            SetLastError(e);
            return FALSE;
        }
    }
    VolHdr hdr;
    if (!ArcReadExact(m_hVol, &hdr, VOLHDR_SIZE)) {
        DWORD e = GetLastError();
        CloseVolume();
        SetLastError(e == ERROR_HANDLE_EOF ? (DWORD)ERR_NOT_VOL : e);
        return FALSE;
    }
    // A backupTime of 0 in m_volHdr stands for no known backup, and then the times are not
    // compared.
    DWORD bad = ArcCheckVolHdr(hdr, volume);
    // A volume of another backup of the same name is not part of this stream.
    if (!bad && m_volHdr.backupTime && hdr.backupTime != m_volHdr.backupTime) bad = ERR_BAD_VOL;
    if (bad) {
        CloseVolume();
        SetLastError(bad);
        return FALSE;
    }
    m_current = volume;
    m_pos = VOLHDR_SIZE;
    return TRUE;
}

// Stream offsets count payload alone. With first volume 4 and volumes of 1,024 bytes, offset 1,000
// gives index 1000 / 998 = 1, so volume 5 at file position 26 + 2 = 28.
BOOL CVolFile::Seek(UINT64 streamOffset) {
    if (m_bakHdr.volumeSize < ARC_MIN_VOLUME_SIZE) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    UINT64 payload = ArcPayload(m_bakHdr.volumeSize);
    UINT64 index = streamOffset / payload;
    // Keeps m_first + index within an int.
    if (index > (UINT64)(INT_MAX - (m_first > 0 ? m_first : 0))) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    int volume = m_first + (int)index;
    if (volume != m_current || m_hVol == INVALID_HANDLE_VALUE) {
        if (!OpenVolume(volume)) return FALSE;
    }
    m_pos = VOLHDR_SIZE + streamOffset % payload;
    if (!ArcSetPos(m_hVol, m_pos)) return FALSE;
    return TRUE;
}

BOOL CVolFile::Read(void* data, DWORD bytes) {
    BYTE* p = static_cast<BYTE*>(data);
    while (bytes) {
        if (m_hVol == INVALID_HANDLE_VALUE) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        UINT64 room = m_bakHdr.volumeSize - m_pos;
        DWORD n = bytes < room ? bytes : (DWORD)room;
        if (!ArcReadExact(m_hVol, p, n)) return FALSE;
        p += n;
        bytes -= n;
        m_pos += n;
        // The next volume is opened as soon as this one is used up, even when no bytes are left to
        // read, so a read that ends at a volume's end fails if the next volume is missing.
        if (m_pos >= m_bakHdr.volumeSize && !OpenVolume(m_current + 1)) return FALSE;
    }
    return TRUE;
}

BOOL CVolFile::GetComment(CString& comment) {
    comment.Empty();
    DWORD bytes = m_bakHdr.commentBytes;
    if (!bytes) return TRUE;
    if (!Seek(0)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Seek failed");
        return FALSE;
    }
    // Rounds an odd byte count up, so 5 bytes get three characters instead of overrunning two.
    std::u16string text((bytes + 1) / 2, u'\0');
    if (!Read(text.data(), bytes)) {
        QOR_TRACE(TRACE_ERROR, 0xFFFFFFFF, u"Read comment failed");
        return FALSE;
    }
    size_t zero = text.find(u'\0');
    if (zero != std::u16string::npos) text.resize(zero);
    comment = CString(std::move(text));
    return TRUE;
}

int CVolFile::OpenArchive(const WCHAR* folder, const WCHAR* name, BOOL& readHeader) {
    CloseVolume();
    m_main = -1;
    m_bakHdr = ArcEmptyBakHdr();
    CString dir = folder ? folder : u"";
    if (!dir.IsEmpty() && dir[dir.GetLength() - 1] != u'\\') dir += u'\\';
    CString path = dir + (name ? name : u"") + ARC_EXTENSION;
    HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    auto fail = [&](DWORD error) {
        CloseHandle(h);
        SetLastError(error);
        return -1;
    };

    VolHdr hdr;
    if (!ArcReadExact(h, &hdr, VOLHDR_SIZE)) {
        DWORD e = GetLastError();
        return fail(e == ERROR_HANDLE_EOF ? (DWORD)ERR_NOT_VOL : e);
    }
    if (DWORD bad = ArcCheckVolHdr(hdr, -1)) return fail(bad);
    m_volHdr = hdr;
    m_main = hdr.volume;

    m_folder = dir;
    CString base;
    // The name must end in the volume number from the header: docs12 with 12 gives base docs,
    // while a volume renamed to another number is refused.
    if (!ArcSplitName(name, hdr.volume, base)) {
        m_main = -1;
        return fail(ERR_BAD_VOL);
    }
    m_base = base;
    m_first = 0;
    m_current = 0;
    m_count = 0;
    m_pos = 0;

    if (readHeader) {
        BakHdr bak;
        LARGE_INTEGER size;
        bool valid = GetFileSizeEx(h, &size) && (UINT64)size.QuadPart >= VOLHDR_SIZE + BAKHDR_SIZE &&
                     ArcSetPos(h, (UINT64)size.QuadPart - BAKHDR_SIZE) &&
                     ArcReadExact(h, &bak, BAKHDR_SIZE) && ArcCheckBakHdr(bak);
        INT64 first = valid ? ArcFirstVolume(m_main, bak.streamSize, bak.volumeSize) : -1;
        if (!valid || first < 0) {
            readHeader = FALSE;
            SetLastError(ERR_NOT_MAIN_VOL);
        } else {
            m_bakHdr = bak;
            m_first = (int)first;
            m_current = m_first;
        }
    }
    // A volume that is not the main one still gives its number, with ERR_NOT_MAIN_VOL as the last
    // error.
    DWORD e = GetLastError();
    CloseHandle(h);
    SetLastError(e);
    return m_main;
}
