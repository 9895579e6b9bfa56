// The builder's roads end to end: an ISO file and discs on the virtual recorder, each built by the wizard's
// build page in a child process on a virtual PC of its own, with the result read back by Debian's tools.
#include "BuilderApp.h"
#include "BuilderStrings.h"
#include "BuilderWizard.h"
#include "QorOptical.h"
#include "QorPub.h"
#include "QorWinpe.h"
#include "builder_testutil.h"
#include "testhook.h"
#include <qorwin/recorder.h>
#include <QAbstractButton>
#include <QLineEdit>
#include <QDesktopServices>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <strings.h>

using namespace buildertest;
namespace hook = qorui::testhook;

namespace {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

CString wide(const std::string& s) {
    return CString(QString::fromStdString(s).toStdU16String().c_str());
}

std::string narrow8(const QString& s) {
    return s.toStdString();
}

// Splits "a|b|c".
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, '|');)
        if (!part.empty()) out.push_back(part);
    return out;
}

void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->isEnabled());
    QTest::mouseClick(w, Qt::LeftButton);
    QApplication::processEvents();
}

// Serves the event loop until the condition holds; false after the hard limit.
bool pump_until(const std::function<bool()>& done, int seconds = 240) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Runs the builder in this process with the arguments and the handler for its wizard.
void run_builder(const std::vector<std::string>& args, const hook::Handler& handler) {
    test_app();
    hook::Reset();
    bool shown = false;
    hook::Push([&](const hook::Modal& m) {
        shown = true;
        QApplication::processEvents();
        handler(m);
        if (m.window->isVisible()) m.window->done(IDCANCEL);
    });
    std::vector<CString> argv{CString(u"Builder.exe")};
    for (const std::string& a : args) argv.push_back(wide(a));
    theApp.SetCommandLine(argv);
    EXPECT_FALSE(theApp.InitInstance());
    theApp.ExitInstance();
    EXPECT_TRUE(shown);
}

// Opens the build page of the wizard (the pages before it were answered through the application object).
void open_build_page(CBuilderWizard* wiz) {
    for (int i = 0; i < wiz->GetPageCount(); i++)
        if (wiz->GetPage(i) == &wiz->m_progressPage) wiz->SetActivePage(i);
    QApplication::processEvents();
    ASSERT_EQ(wiz->GetActivePage(), &wiz->m_progressPage);
}

// Waits for the build's end to be shown.
void wait_build(CProgressPage& page) {
    ASSERT_TRUE(pump_until([&] { return !page.HasWorker(); })) << "the build did not end";
    QApplication::processEvents();
}

std::string log_text(CProgressPage& page) {
    return narrow8(page.m_log->toPlainText());
}

std::string wiz_text(CBuilderWizard* wiz, int id) {
    auto* b = qobject_cast<QAbstractButton*>(wiz->GetDlgItem(id));
    return b ? narrow8(b->text()) : "";
}

std::string host_of(const std::string& win) {
    std::string host;
    DWORD err = 0;
    EXPECT_TRUE(qor::recorder::to_host(QString::fromStdString(win).toStdU16String(), host, &err)) << win;
    return host;
}

std::string win_of(const std::string& host) {
    std::u16string w;
    EXPECT_TRUE(qor::recorder::to_win(host, w)) << host;
    return QString::fromStdU16String(w).toStdString();
}

std::string base_name(const std::string& path) {
    size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

// The contents of a file of an ISO image (its path in the image), extracted by xorriso.
std::string iso_file(const std::string& iso, const std::string& path) {
    testkit::TempDir tmp;
    const std::string out = tmp.file("extracted");
    testkit::run({"xorriso", "-osirrox", "on", "-indev", iso, "-extract", path, out});
    return fs::exists(out) ? testkit::read_file(out) : std::string();
}

// Image volumes of two small backups (E: as "bäckup", F: as "vxbackup"), made by bak_driver.exe on the PC
// (installed): their host paths.
std::vector<std::string> make_images(const std::string& folderHost) {
    fs::create_directories(folderHost);
    for (const char* sel : {"E", "F"}) {
        testkit::ToolRun r = testkit::run_program(
            "bak_driver.exe", {"backup", "--folder", win_of(folderHost), "--select", sel, "--name",
                               sel[0] == 'E' ? "bäckup" : "vxbackup", "--threads", "1", "--buffers", "4"});
        EXPECT_EQ(r.code, 0) << r.out;
    }
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folderHost))
        if (e.path().extension() == ".vyx") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    EXPECT_GE(out.size(), 2u);
    return out;
}

// The ISO road's PC: C: the system, D: a data folder, E: and F: partitions to back up.
struct IsoPC {
    BuilderPC pc;
    std::string d;
    IsoPC() {
        d = pc.pc().add_drive('D');
        fixtures::add_disk(pc.pc(), 1, fixtures::Image::Mbr);
        fixtures::add_volume(pc.pc(), 'E', 1, 1);
        fixtures::add_volume(pc.pc(), 'F', 1, 2);
        pc.install();
    }
};

// ISO road (child): the ISO location page takes the path, the volume id and the images; Next opens the
// build page, which makes the ISO; Finish shows where to read about burning it and opens its folder. An
// image that goes after it was added makes the creation fail.
TEST(BuilderRoadsChild, Iso) {
    BUILDER_CHILD_ONLY();
    const bool expectOk = env("QOR_ROAD_OK") == "1";
    run_builder({"-media_iso"}, [&](const hook::Modal& m) {
        auto* wiz = dynamic_cast<CBuilderWizard*>(m.window);
        ASSERT_NE(wiz, nullptr);
        CIsoLocPage& loc = wiz->m_isoLocPage;
        ASSERT_EQ(wiz->GetActivePage(), &loc);
        auto* path = qobject_cast<QLineEdit*>(loc.GetDlgItem(1007));
        auto* volume = qobject_cast<QLineEdit*>(loc.GetDlgItem(1106));
        ASSERT_TRUE(path && volume);
        path->setText(QString::fromStdString(env("QOR_ROAD_ISO")));
        volume->setText("RESCUE TEST");
        click(loc.GetDlgItem(1104));
        std::vector<CString> images;
        for (const std::string& f : split(env("QOR_ROAD_IMAGES"))) images.push_back(wide(f));
        EXPECT_EQ(loc.AddImages(images), int(images.size()));
        if (!expectOk)
            for (const std::string& f : split(env("QOR_ROAD_IMAGES"))) fs::remove(host_of(f));
        click(wiz->GetDlgItem(ID_WIZNEXT));
        ASSERT_EQ(wiz->GetActivePage(), &wiz->m_progressPage);
        CProgressPage& page = wiz->m_progressPage;
        EXPECT_EQ(narrow8(page.m_headerTitle), narrow8(QString::fromUtf16(BuilderString(builder::STR_CREATE_ISO_TITLE))));
        EXPECT_EQ(narrow8(page.GetDlgItemText(IDC_PROG_LABEL)), "Build Information:");
        wait_build(page);
        const std::string log = log_text(page);
        EXPECT_EQ(log.rfind("Making ISO image file...\n", 0), 0u) << log;
        QWidget* finish = wiz->GetDlgItem(ID_WIZFINISH);
        QWidget* cancel = wiz->GetDlgItem(IDCANCEL);
        if (!expectOk) {
            EXPECT_NE(log.find("\nFailed\n"), std::string::npos) << log;
            EXPECT_EQ(wiz_text(wiz, IDCANCEL), "Exit");
            EXPECT_FALSE(finish->isEnabled());
            EXPECT_FALSE(page.m_bSucceeded.load());
            // No worker: Cancel (Exit) closes the wizard without a question.
            click(cancel);
            EXPECT_FALSE(wiz->isVisible());
            return;
        }
        EXPECT_NE(log.find("Done\nOperation completed successfully.\n"), std::string::npos) << log;
        EXPECT_EQ(narrow8(page.GetDlgItemText(IDC_PROG_HEADING)), "Operation completed successfully.");
        EXPECT_EQ(page.m_progress->GetPos(), 100);
        EXPECT_TRUE(finish->isVisible() && finish->isEnabled());
        EXPECT_FALSE(cancel->isEnabled());
        // Finish: the help dialog, then the ISO's folder opened in the shell.
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        QString howTitle, howText, link;
        hook::Push([&](const hook::Modal& how) {
            howTitle = how.title;
            howText = how.texts.join("|");
            how.window->done(IDOK);
        });
        click(finish);
        QDesktopServices::unsetUrlHandler("file");
        EXPECT_EQ(narrow8(howTitle), "Recovery Media Builder");
        EXPECT_NE(howText.indexOf("For information on how to create a bootable CD from an ISO image file"), -1)
            << narrow8(howText);
        EXPECT_NE(howText.indexOf("https://"), -1) << narrow8(howText);
        EXPECT_FALSE(wiz->isVisible());
        if (catcher.urls.size() == 1) {
            std::string folder = catcher.urls[0].toLocalFile().toStdString();
            std::string iso = host_of(env("QOR_ROAD_ISO"));
            EXPECT_EQ(fs::weakly_canonical(folder), fs::weakly_canonical(fs::path(iso).parent_path()));
        } else {
            ADD_FAILURE() << "the ISO's folder was opened " << catcher.urls.size() << " times";
        }
    });
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << narrow8(e.title) << ": " << narrow8(e.text);
}

TEST(BuilderRoads, IsoFile) {
    IsoPC p;
    std::vector<std::string> images = make_images(p.d + "/Bäcks");
    ASSERT_GE(images.size(), 2u);
    std::string imgs;
    for (const std::string& f : images) imgs += win_of(f) + "|";
    const std::string iso = p.d + "/out/rescue.iso";
    fs::create_directories(p.d + "/out");
    ASSERT_TRUE(p.pc.run_child("BuilderRoadsChild.Iso",
                               {"QOR_ROAD_OK=1", "QOR_ROAD_ISO=" + win_of(iso), "QOR_ROAD_IMAGES=" + imgs}));
    ASSERT_TRUE(fs::exists(iso));

    std::string info;
    testkit::run({"isoinfo", "-d", "-i", iso}, &info);
    EXPECT_NE(info.find("Volume id: RESCUE TEST"), std::string::npos) << info;
    EXPECT_NE(info.find("El Torito"), std::string::npos) << info;

    // One BIOS entry without emulation, loading 8 sectors: etfsboot.com.
    std::string et;
    testkit::run({"xorriso", "-indev", iso, "-report_el_torito", "plain"}, &et);
    EXPECT_EQ(count(et, "El Torito boot img :"), 1u) << et;
    std::vector<std::string> entry; // N Pltf B Emul Ld_seg Hdpt Ldsiz LBA
    {
        size_t at = et.find("El Torito boot img :");
        std::istringstream in(at == std::string::npos ? "" : et.substr(at + 20, et.find('\n', at) - at - 20));
        for (std::string tok; in >> tok;) entry.push_back(tok);
    }
    ASSERT_GE(entry.size(), 8u) << et;
    EXPECT_EQ(entry[1], "BIOS") << et;
    EXPECT_EQ(entry[3], "none") << et;
    EXPECT_EQ(entry[6], "8") << et;
    std::string etfs = testkit::read_file(p.pc.programs() + "/cdfiles/boot/etfsboot.com");
    ASSERT_FALSE(etfs.empty());
    std::string loaded;
    testkit::run({"dd", "if=" + iso, "bs=2048", "count=2", "status=none", "skip=" + entry[7]}, &loaded, false);
    EXPECT_TRUE(loaded.substr(0, etfs.size()) == etfs);

    // The console set, the languages and the images, each equal to its source.
    std::string list;
    testkit::run({"isoinfo", "-J", "-f", "-i", iso}, &list);
    for (const std::string& f : images) {
        const std::string name = "/" + base_name(f);
        EXPECT_NE(list.find(name + "\n"), std::string::npos) << name << "\n" << list;
        EXPECT_TRUE(iso_file(iso, name) == testkit::read_file(f)) << name;
    }
    std::map<std::string, std::string> isoNames; // lower case -> as listed
    {
        std::istringstream in(list);
        for (std::string line; std::getline(in, line);) isoNames[QString::fromStdString(line).toLower().toStdString()] = line;
    }
    size_t consoleFiles = 0;
    for (const auto& e : fs::recursive_directory_iterator(p.pc.programs() + "/cdfiles")) {
        if (e.is_directory()) continue;
        std::string rel = e.path().lexically_relative(p.pc.programs() + "/cdfiles").generic_string();
        if (rel == "boot/etfsboot.com") continue; // hidden: it is the boot image
        auto it = isoNames.find("/" + QString::fromStdString(rel).toLower().toStdString());
        EXPECT_NE(it, isoNames.end()) << rel << "\n" << list;
        if (it == isoNames.end()) continue;
        consoleFiles++;
        EXPECT_TRUE(iso_file(iso, it->second) == testkit::read_file(e.path().string())) << rel;
    }
    EXPECT_GT(consoleFiles, 0u) << list;

    // The disc boots to the boot image's line.
    const std::string serial = p.pc.file("serial.txt");
    const std::string line = "Tolvan recovery disc: the recovery console is not built here.";
    EXPECT_TRUE(boots_to({"-cdrom", iso, "-boot", "d"}, serial, line)) << (fs::exists(serial) ? testkit::read_file(serial) : "");
}

// A creation that fails (an image removed after it was added): "Failed", Cancel reads "Exit", no ISO left.
TEST(BuilderRoads, IsoCreationFails) {
    IsoPC p;
    testkit::write_file(p.d + "/gone.vyx", std::string(4096, 'x'));
    const std::string gone = win_of(p.d + "/gone.vyx");
    const std::string iso = p.d + "/rescue.iso";
    ASSERT_TRUE(p.pc.run_child("BuilderRoadsChild.Iso",
                               {"QOR_ROAD_OK=0", "QOR_ROAD_ISO=" + win_of(iso), "QOR_ROAD_IMAGES=" + gone}));
    EXPECT_FALSE(fs::exists(iso));
}


// Disc road: the PC has a DVD writer R: (virtual), D: a data folder with two images and the temp folder.
struct DiscCase {
    const char* desc;
    const char* kind;
    uint64_t capacity;
    std::vector<std::vector<int>> discs; // the plan: image indexes per disc (disc 1 bootable)
    int failAfterMiB;                    // the first write fails after that many MiB (-1 never)
    bool cancel;                         // Cancel while the (held) write runs
    bool tooSmall;                       // the disc cannot hold the ISO: nothing is written
    bool smallTemp;                      // the temp folder is a small FAT drive: its ISO does not fit
};
const DiscCase kDiscCases[] = {
    {"two discs on small CD-Rs (cdburn)", "CD-R", 120u << 20, {{0}, {1}}, -1, false, false, false},
    {"one disc on a DVD+R (cdrecord)", "DVD+R", 4700372992ull, {{0, 1}}, -1, false, false, false},
    {"a write error: verify fails, re-burn on a new blank", "CD-R", 120u << 20, {{0}}, 1, false, false, false},
    {"Cancel during a held DVD write", "DVD+R", 4700372992ull, {{0}}, -1, true, false, false},
    {"a CD-R smaller than the disc's ISO", "CD-R", 40u << 20, {{0}}, -1, false, true, false},
    {"a temp folder too small for the disc's ISO", "CD-R", 120u << 20, {{0}}, -1, false, false, true},
};

struct NullSink final : IQorNotify2 {
    int Message(UINT, const WCHAR*) override { return 0; }
    int Progress(int, int) override { return 1; }
    void Finished(int) override {}
    BOOL IsCancelled() override { return FALSE; }
};

qor::recorder::Medium medium() {
    qor::recorder::Medium m;
    qor::recorder::read_medium(u'R', m);
    return m;
}

// A copy of the medium's written sectors (the next medium replaces its image).
void save_medium(const std::string& to) {
    qor::recorder::Medium m = medium();
    ASSERT_FALSE(m.image.empty());
    std::string bytes = testkit::read_file(m.image);
    testkit::write_file(to, bytes.substr(0, std::min<size_t>(bytes.size(), m.written)));
}

void insert_blank(const char* kind, uint64_t capacity) {
    DWORD err = 0;
    ASSERT_TRUE(qor::recorder::insert_medium(u'R', kind, capacity, &err)) << err;
}

// The answer for a modal window: its template, a text it must show, what to do, the result.
hook::Handler answer(UINT templateId, const std::string& text, int result, std::function<void()> before = {}) {
    return [=](const hook::Modal& m) {
        EXPECT_EQ(m.templateId, templateId) << narrow8(m.title) << ": " << narrow8(m.texts.join("|"));
        if (!text.empty()) {
            EXPECT_NE(m.texts.join("|").indexOf(QString::fromStdString(text)), -1) << narrow8(m.texts.join("|"));
        }
        if (before) before();
        m.window->done(result);
    };
}
// The wait dialog closes itself once the disc query has ended.
hook::Handler let_run(UINT templateId) {
    return [=](const hook::Modal& m) {
        EXPECT_EQ(m.templateId, templateId) << narrow8(m.texts.join("|"));
        if (m.templateId != templateId) m.window->done(IDCANCEL);
    };
}

// Tools of this PC's program folder still running.
int tools_running(const std::string& programs) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string cmd;
        try {
            cmd = testkit::read_file(e.path().string() + "/cmdline");
        } catch (...) {
            continue;
        }
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(programs) != std::string::npos &&
            (cmd.find("cdrecord") != std::string::npos || cmd.find("cdburn") != std::string::npos ||
             cmd.find("mkisofs") != std::string::npos))
            n++;
    }
    return n;
}

TEST(BuilderRoadsChild, Disc) {
    BUILDER_CHILD_ONLY();
    const DiscCase& c = kDiscCases[atoi(env("QOR_ROAD_CASE").c_str())];
    const std::vector<std::string> images = split(env("QOR_ROAD_IMAGES"));
    const std::string save = env("QOR_ROAD_SAVE");
    qor_test_optical_pause(0);
    insert_blank(c.kind, c.capacity);
    if (c.failAfterMiB >= 0) {
        DWORD err = 0;
        ASSERT_TRUE(qor::recorder::update_medium(
            u'R', [&](qor::recorder::Medium& m) { m.fail_after = c.failAfterMiB; return true; }, &err));
    }
    if (c.cancel) {
        DWORD err = 0;
        ASSERT_TRUE(qor::recorder::update_medium(
            u'R', [&](qor::recorder::Medium& m) { m.hold_after = 1; return true; }, &err));
    }
    // Started on the welcome page (the recorder page would probe first), then given the disc pages.
    run_builder({}, [&](const hook::Modal& m) {
        auto* wiz = dynamic_cast<CBuilderWizard*>(m.window);
        ASSERT_NE(wiz, nullptr);
        wiz->ChangeMediaType(MEDIA_CD);
        // The recorder, image and disc pages' answers.
        NullSink sink;
        ASSERT_TRUE(QorProbeRecorder(&sink));
        WCHAR letter = 0;
        ASSERT_TRUE(QorSelectRecorder(0, letter));
        ASSERT_EQ(letter, u'R');
        theApp.m_cRecorderLetter = letter;
        theApp.m_strTempDir = wide(env("QOR_ROAD_TEMP"));
        theApp.m_strVolumeId = u"RESCUE";
        theApp.m_bIncludeImages = TRUE;
        theApp.m_arrImageFiles.RemoveAll();
        UINT64 largest = 0;
        for (const std::string& f : images) {
            theApp.m_arrImageFiles.Add(wide(f));
            UINT64 size = 0;
            ASSERT_TRUE(QorGetFileSize(wide(f).GetString(), size, 2048));
            largest = std::max(largest, size);
        }
        CString missing;
        theApp.m_u64RecoverySize = QorWpeFilesExist(missing, 1, 2048);
        ASSERT_TRUE(missing.IsEmpty()) << narrow8(QString::fromUtf16(missing.GetString()));
        theApp.m_u64SpaceRequired = std::max(theApp.m_u64RecoverySize, largest) + 2097152;
        theApp.FreeDiscPlan();
        theApp.m_ppDiscData = new CD_DISC_DATA*[images.size() + 1]();
        for (size_t d = 0; d < c.discs.size(); d++) {
            auto* disc = new CD_DISC_DATA;
            disc->bootable = d == 0;
            for (int i : c.discs[d]) disc->files.Add(wide(images[size_t(i)]));
            theApp.m_ppDiscData[d] = disc;
        }
        theApp.m_nDiscCount = int(c.discs.size());

        const UINT box = IDD_MSGBOX;
        if (c.discs.size() == 2) {
            hook::Push(let_run(118));
            hook::Push(answer(121, "Burning disc completed.", IDOK));
            hook::Push(answer(box, "Please insert disc 2 and click on OK.", IDOK, [&] {
                save_medium(save + "/disc1.img");
                insert_blank(c.kind, c.capacity);
            }));
            hook::Push(let_run(118));
            hook::Push(answer(121, "", IDOK));
        } else if (c.failAfterMiB >= 0) {
            hook::Push(let_run(118));
            hook::Push(answer(121, "", IDOK));
            hook::Push(answer(120, "Verifying DVD/CD completed, errors found!", IDOK));
            hook::Push(let_run(118));
            hook::Push(answer(box, "please insert a blank disc and click on Retry.", IDOK,
                              [&] { insert_blank(c.kind, c.capacity); }));
            hook::Push(let_run(118));
            hook::Push(answer(121, "", IDOK));
        } else if (c.smallTemp) {
            hook::Push(answer(box, "There is not enough free space on drive E: to build the ISO file.", IDCANCEL));
        } else if (c.tooSmall) {
            hook::Push(let_run(118));
            hook::Push(answer(box, "The backup image file is too large for the inserted disc", IDCANCEL));
        } else {
            hook::Push(let_run(118));
            if (c.cancel) hook::Push(answer(box, "Aborting might damage the CD permanently.", IDOK));
            hook::Push(answer(121, "", IDOK));
        }
        open_build_page(wiz);
        CProgressPage& page = wiz->m_progressPage;
        EXPECT_EQ(narrow8(page.m_headerTitle), narrow8(QString::fromUtf16(BuilderString(builder::STR_CREATE_CD_TITLE))));
        if (c.cancel) {
            ASSERT_TRUE(pump_until([&] { return page.m_bWriting.load(); }, 120)) << log_text(page);
            click(wiz->GetDlgItem(IDCANCEL));
            EXPECT_TRUE(page.IsCancelled());
        }
        wait_build(page);
        const std::string log = log_text(page);
        if (c.tooSmall || c.smallTemp) {
            EXPECT_NE(log.find("\nFailed\n"), std::string::npos) << log;
            EXPECT_EQ(log.find("Verifying"), std::string::npos) << log;
            if (c.smallTemp) {
                EXPECT_EQ(log.find("Burning"), std::string::npos) << log;
            }
            EXPECT_EQ(medium().written, 0u);
            EXPECT_EQ(medium().status, "blank");
        } else if (c.cancel) {
            EXPECT_NE(log.find("\nCanceled\n"), std::string::npos) << log;
            EXPECT_EQ(wiz_text(wiz, IDCANCEL), "Exit");
            EXPECT_EQ(tools_running(env("QOR_ROAD_PROGRAMS")), 0);
            click(wiz->GetDlgItem(IDCANCEL));
            EXPECT_FALSE(wiz->isVisible());
        } else {
            EXPECT_TRUE(page.m_bSucceeded.load()) << log;
            const int n = int(c.discs.size());
            for (int i = 1; i <= n; i++)
                for (int step : {2 * i - 1, 2 * i}) {
                    char line[64];
                    snprintf(line, sizeof line, "Step %d of %d (Disc %d):\n", step, 2 * n, i);
                    EXPECT_NE(log.find(line), std::string::npos) << line << log;
                }
            // A re-burn writes the same ISO again: it is made once per disc.
            EXPECT_EQ(count(log, "Making ISO image file...\n"), size_t(n)) << log;
            if (c.failAfterMiB >= 0) {
                EXPECT_EQ(count(log, "\nFailed\n"), 1u) << log;
            }
            EXPECT_NE(log.find("Operation completed successfully."), std::string::npos) << log;
            save_medium(save + "/disc" + std::to_string(n) + ".img");
        }
        EXPECT_FALSE(fs::exists(host_of(env("QOR_ROAD_TEMP") + "recovery.iso")));
    });
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << narrow8(e.title) << ": " << narrow8(e.text);
}

TEST(BuilderRoads, Discs) {
    for (size_t k = 0; k < std::size(kDiscCases); k++) {
        const DiscCase& c = kDiscCases[k];
        SCOPED_TRACE(c.desc);
        BuilderPC pc;
        std::string d = pc.pc().add_drive('D');
        pc.pc().add_recorder('R', pc.pc().add_drive('R', "cdrom"), "1,0,0", "DVD-RW VR1", "CD-R CD-RW DVD-R DVD-RAM",
                             "test burnfree eject");
        pc.pc().set("Drives", "R.DriverFlags", "MMC-3 SWABAUDIO BURNFREE FORCESPEED");
        pc.pc().set("Drives", "R.Modes", "TAO PACKET SAO");
        std::string small; // E: a 40 MiB FAT32 partition, mounted on first access
        if (c.smallTemp) {
            fixtures::add_disk(pc.pc(), 1, fixtures::Image::Mbr);
            small = fixtures::add_volume(pc.pc(), 'E', 1, 1);
            pc.pc().set("Drives", "E.Mount", "1");
        }
        pc.install();
        fs::create_directories(d + "/img");
        fs::create_directories(d + "/tmp");
        std::vector<std::string> hosts{d + "/img/vxbackup1.vyx", d + "/img/Säve2.vyx"};
        testkit::write_file(hosts[0], testkit::random_bytes(3000000, 11));
        testkit::write_file(hosts[1], testkit::random_bytes(2500000, 12));
        std::string imgs;
        for (const std::string& h : hosts) imgs += win_of(h) + "|";
        const std::string save = pc.file("media");
        fs::create_directories(save);
        ASSERT_TRUE(pc.run_child("BuilderRoadsChild.Disc",
                                 {"QOR_ROAD_CASE=" + std::to_string(k), "QOR_ROAD_IMAGES=" + imgs,
                                  "QOR_ROAD_TEMP=" + (c.smallTemp ? std::string("E:\\") : win_of(d + "/tmp") + "\\"),
                                  "QOR_ROAD_SAVE=" + save,
                                  "QOR_ROAD_PROGRAMS=" + pc.programs()}));
        if (!small.empty() && testkit::run({"fusermount3", "-u", small}) != 0) testkit::run({"fusermount", "-u", small});
        if (c.cancel || c.tooSmall || c.smallTemp) continue;
        // Each medium: its label, El Torito on disc 1 only, its files equal to their sources.
        for (size_t i = 0; i < c.discs.size(); i++) {
            const std::string img = save + "/disc" + std::to_string(i + 1) + ".img";
            ASSERT_TRUE(fs::exists(img)) << img;
            std::string info;
            testkit::run({"isoinfo", "-d", "-i", img}, &info);
            char label[48];
            snprintf(label, sizeof label, "Volume id: RESCUE %02zu\n", i + 1);
            EXPECT_NE(info.find(label), std::string::npos) << info;
            EXPECT_EQ(info.find("El Torito") != std::string::npos, i == 0) << info;
            for (int f : c.discs[i]) {
                const std::string name = "/" + base_name(hosts[size_t(f)]);
                EXPECT_TRUE(iso_file(img, name) == testkit::read_file(hosts[size_t(f)])) << name;
            }
        }
    }
}


// USB stick (child): the stick pages have prepared J:; the build installs the recovery console on it.
TEST(BuilderRoadsChild, Usb) {
    BUILDER_CHILD_ONLY();
    // Started on the welcome page (the stick page would scan the disks first), then given the stick pages.
    run_builder({}, [&](const hook::Modal& m) {
        auto* wiz = dynamic_cast<CBuilderWizard*>(m.window);
        ASSERT_NE(wiz, nullptr);
        wiz->ChangeMediaType(MEDIA_USB);
        theApp.m_cUsbLetter = u'J';
        open_build_page(wiz);
        CProgressPage& page = wiz->m_progressPage;
        EXPECT_EQ(narrow8(page.m_headerTitle), narrow8(QString::fromUtf16(BuilderString(builder::STR_CREATE_USB_TITLE))));
        wait_build(page);
        const std::string log = log_text(page);
        EXPECT_EQ(log.rfind("File copying...\n", 0), 0u) << log;
        EXPECT_TRUE(page.m_bSucceeded.load()) << log;
        EXPECT_NE(log.find("Done\nOperation completed successfully.\n"), std::string::npos) << log;
        click(wiz->GetDlgItem(ID_WIZFINISH));
        EXPECT_FALSE(wiz->isVisible());
    });
    for (const hook::LogEntry& e : hook::Log()) EXPECT_FALSE(e.unexpected) << narrow8(e.title) << ": " << narrow8(e.text);
}

TEST(BuilderRoads, UsbStick) {
    BuilderPC pc;
    // A stick with a DOS table of its own: J: is its first partition.
    const std::string img = pc.file("stick.img");
    testkit::write_file(img, "");
    fs::resize_file(img, 32 << 20);
    std::string out;
    ASSERT_EQ(fixtures::run({"sh", "-c", "printf 'label: dos\\nstart=63, type=c, bootable\\n' | sfdisk -q " + img}, &out), 0)
        << out;
    pc.pc().add_disk_path(4, img, "USB", true, "QOR STICK");
    const std::string j = pc.pc().add_drive('J', "removable", false, 4, 1);
    ASSERT_TRUE(pc.run_child("BuilderRoadsChild.Usb"));
    EXPECT_TRUE(fs::exists(j + "/menu.lst"));
    std::map<std::string, std::string> files = testkit::tree(j);
    if (fs::exists(pc.programs() + "/lang"))
    for (const auto& e : fs::recursive_directory_iterator(pc.programs() + "/lang")) {
        const std::string fname = e.path().filename().string();
        if (e.is_directory() || fname.rfind("lang.", 0) != 0 || e.path().extension() != ".xml") continue;
        const std::string rel = "lang/" + e.path().lexically_relative(pc.programs() + "/lang").generic_string();
        bool found = false;
        for (const auto& [name, bytes] : files)
            if (name.size() >= rel.size() && strcasecmp(name.c_str() + name.size() - rel.size(), rel.c_str()) == 0) {
                found = true;
                EXPECT_TRUE(bytes == testkit::read_file(e.path().string())) << rel;
            }
        EXPECT_TRUE(found) << rel;
    }
}

} // namespace

#include "roads_test.moc"
