// The disc road's pages in a child process each, on a virtual PC with a virtual recorder R: and a data
// drive D:: the recorder list and choice, the image page's sizes, Add (through the file dialog, the name
// buffer's limit, a second file of one name), the disc information page per medium, the review's plan,
// the ISO location page, the drive-letter dialog.
#include "BuilderStrings.h"
#include "QorOptical.h"
#include "QorPub2.h"
#include "SelCdDlg.h"
#include "WaitingDlg.h"
#include "builder_testutil.h"
#include "QorBrowse.h"
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <qorwin/recorder.h>

using namespace buildertest;

namespace {

constexpr UINT64 MiB = 1048576;
constexpr UINT64 kCd = 734003200;

// The PC of these tests: recorder R: (with a blank CD-R unless told otherwise), D: a data drive.
struct DiscPC {
    BuilderPC pc;
    std::string d;
    DiscPC() {
        add_recorder(pc.pc(), 'R');
        d = pc.pc().add_drive('D');
        pc.install();
    }
};

void sparse(const std::string& path, UINT64 size) {
    fs::create_directories(fs::path(path).parent_path());
    testkit::write_file(path, "");
    fs::resize_file(path, size);
}

std::string text(CBuilderPage& page, int id) {
    return page.GetDlgItemText(id).toStdString();
}

// The recorder page's probe and list, Next choosing R:; the image page's sizes and Add.
TEST(DiscPagesChild, RecorderAndImages) {
    BUILDER_CHILD_ONLY();
    qor_test_optical_pause(0);
    const std::string d = getenv("QOR_BUILDER_D");
    run_builder({"-media_cd"}, [&](const hook::Modal& m) {
        CBuilderWizard* wiz = wizard_of(m);
        ASSERT_NE(wiz, nullptr);
        CSelCdRwPage& rec = wiz->m_selCdRwPage;
        ASSERT_EQ(wiz->GetActivePage(), &rec);
        ASSERT_EQ(rec.List()->topLevelItemCount(), 1);
        QTreeWidgetItem* row = rec.List()->topLevelItem(0);
        EXPECT_EQ(row->text(0).toStdString(), "DVD/CD-RW Drive (R:)");
        EXPECT_EQ(row->text(1).toStdString(), "TOLVAN DVD-RW VR1 1.00");
        EXPECT_TRUE(row->isSelected());
        EXPECT_EQ(rec.List()->headerItem()->text(0).toStdString(), "Name");
        EXPECT_EQ(rec.List()->headerItem()->text(1).toStdString(), "Details");
        EXPECT_TRUE(rec.OnEnableNext());
        click(wiz->GetDlgItem(ID_WIZNEXT));
        EXPECT_EQ(theApp.m_cRecorderLetter, u'R');

        CIncludeImgPage& img = wiz->m_includeImgPage;
        ASSERT_EQ(wiz->GetActivePage(), &img);
        const UINT64 r = theApp.m_u64RecoverySize;
        EXPECT_GT(r, 0u);
        EXPECT_EQ(r % 2048, 0u);
        EXPECT_EQ(text(img, 1030), QString::fromUtf16(g_strAppPath).toStdString());
        EXPECT_EQ(text(img, 1033).rfind("Available space on drive ", 0), 0u) << text(img, 1033);
        // Unchecked: nothing but the console, the list greyed.
        EXPECT_FALSE(img.GetDlgItem(1017)->isEnabled());
        EXPECT_EQ(theApp.m_u64SpaceRequired, r + 2 * MiB);
        EXPECT_EQ(text(img, 1021), "Space required: " + u8(QorFormatSize(r)));
        click(img.GetDlgItem(1104));
        ASSERT_TRUE(img.GetDlgItem(1017)->isEnabled());

        // Add through the file dialog: two files at once.
        hook::Push([&](const hook::Modal& fm) {
            auto* dlg = qobject_cast<QFileDialog*>(fm.window);
            ASSERT_NE(dlg, nullptr);
            EXPECT_EQ(fm.title.toStdString(), "Please select the backup image file(s)");
            EXPECT_EQ(dlg->nameFilters().value(0).toStdString(), "Image File(*.vyx) (*.vyx)");
            dlg->setDirectory(QString::fromStdString(d + "/one"));
            dlg->findChild<QLineEdit*>(QStringLiteral("id1152"))->setText("\"big.vyx\" \"vxbackup1.vyx\"");
            static_cast<QDialog*>(dlg)->accept(); // the file dialog's own accept
        });
        click(img.GetDlgItem(1017));
        CAtlArray<CString> listed = img.ListedImages();
        ASSERT_EQ(listed.GetCount(), 2u);
        EXPECT_EQ(u8(listed[0]), "D:\\one\\big.vyx");
        EXPECT_EQ(u8(listed[1]), "D:\\one\\vxbackup1.vyx");
        // Sizes: R + S in 1110, R + L in 1021, max(R, L) + 2 MiB kept.
        const UINT64 big = 1000 * MiB, small = (5 * MiB + 1 + 2047) / 2048 * 2048;
        EXPECT_EQ(text(img, 1110), "Total size: " + u8(QorFormatSize(r + big + small)));
        EXPECT_EQ(text(img, 1021), "Space required: " + u8(QorFormatSize(r + big)));
        EXPECT_EQ(theApp.m_u64SpaceRequired, std::max(r, big) + 2 * MiB);

        // The same path again is skipped; another folder's file of the same name is refused, named.
        answer(IDOK);
        EXPECT_EQ(img.AddImages({wpath("D:\\one\\big.vyx"), wpath("D:\\two\\VXBACKUP1.vyx")}), 0);
        std::vector<hook::LogEntry> boxes = boxes_logged();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_NE(boxes[0].text.toStdString().find("VXBACKUP1.vyx is already listed"), std::string::npos)
            << boxes[0].text.toStdString();
        EXPECT_EQ(img.ListedImages().GetCount(), 2u);

        // More names than the 10,000-character buffer holds: the box, nothing added.
        hook::Reset();
        hook::Push([&](const hook::Modal& fm) {
            auto* dlg = qobject_cast<QFileDialog*>(fm.window);
            ASSERT_NE(dlg, nullptr);
            dlg->setDirectory(QString::fromStdString(d + "/many"));
            QString names;
            for (int i = 0; i < 45; i++) names += QStringLiteral("\"%1%2.vyx\" ").arg(i, 3, 10, QLatin1Char('0')).arg(QString(230, 'x'));
            dlg->findChild<QLineEdit*>(QStringLiteral("id1152"))->setText(names);
            static_cast<QDialog*>(dlg)->accept(); // the file dialog's own accept
        });
        answer(IDOK);
        click(img.GetDlgItem(1017));
        boxes = boxes_logged();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.toStdString(), "Buffer overflow, you have selected too many files!");
        EXPECT_EQ(boxes[0].type, 2u);
        EXPECT_EQ(img.ListedImages().GetCount(), 2u);

        // Change: the folder dialog from the edit's folder; the chosen one gets its backslash.
        img.SetDlgItemText(1030, u"D:\\one");
        hook::Push([&](const hook::Modal& fm) {
            auto* dlg = dynamic_cast<CBrowseFolderDlg*>(fm.window);
            ASSERT_NE(dlg, nullptr);
            EXPECT_EQ(dlg->Status()->text().toStdString(), "D:\\one");
            QStringList labels;
            for (QLabel* l : dlg->findChildren<QLabel*>()) labels << l->text();
            EXPECT_TRUE(labels.contains("Select directory:")) << labels.join("|").toStdString();
            QTest::mouseClick(dlg->OkButton(), Qt::LeftButton);
        });
        click(img.GetDlgItem(1031));
        EXPECT_EQ(text(img, 1030), "D:\\one\\");
        EXPECT_EQ(text(img, 1033).rfind("Available space on drive D: is ", 0), 0u) << text(img, 1033);

        // Delete the big one; Back stores the choices.
        auto* list = qobject_cast<QListWidget*>(img.GetDlgItem(1016));
        list->clearSelection();
        list->item(0)->setSelected(true);
        click(img.GetDlgItem(1018));
        EXPECT_EQ(img.ListedImages().GetCount(), 1u);
        EXPECT_EQ(theApp.m_u64SpaceRequired, std::max(r, small) + 2 * MiB);
        click(wiz->GetDlgItem(ID_WIZBACK));
        EXPECT_TRUE(theApp.m_bIncludeImages);
        ASSERT_EQ(theApp.m_arrImageFiles.GetCount(), 1u);
        EXPECT_EQ(u8(theApp.m_arrImageFiles[0]), "D:\\one\\vxbackup1.vyx");
        EXPECT_EQ(u8(theApp.m_strTempDir), "D:\\one\\");
    });
}

TEST(DiscPages, RecorderAndImages) {
    DiscPC pc;
    sparse(pc.d + "/one/big.vyx", 1000 * MiB);
    sparse(pc.d + "/one/vxbackup1.vyx", 5 * MiB + 1);
    sparse(pc.d + "/two/vxbackup1.vyx", 100);
    for (int i = 0; i < 45; i++) {
        char name[16];
        snprintf(name, sizeof name, "%03d", i);
        sparse(pc.d + "/many/" + name + std::string(230, 'x') + ".vyx", 10);
    }
    DWORD err = 0;
    ASSERT_TRUE(qor::recorder::insert_medium(u'R', "CD-R", kCd, &err));
    EXPECT_TRUE(pc.pc.run_child("DiscPagesChild.RecorderAndImages", {"QOR_BUILDER_D=" + pc.d}));
}

// The disc information page per medium: what it shows, whether Next is open, and what Next does when
// the disc was changed meanwhile.
struct InfoCase {
    const char* desc;
    const char* kind; // "" no medium
    const char* status;
    const char* swap;        // the medium Next finds ("" the same)
    const char* swapStatus;
    UINT64 required;         // space required
    bool next;               // Next open
    const char* name;        // 1011
    const char* state;       // 1009
    const char* box;         // the box Next shows ("" none)
    bool movesOn;
};
const InfoCase kInfo[] = {
    {"blank CD-R", "CD-R", "blank", "", "", 100 * MiB, true, "R: Blank Writable CD-R", "Media is blank", "", true},
    {"blank CD-R too small", "CD-R", "blank", "", "", 800 * MiB, true, "R: Blank Writable CD-R", "Media is blank",
     "The backup image file is too large for the inserted disc(", false},
    {"written CD-R", "CD-R", "complete", "", "", 100 * MiB, false, "R: Non-Blank Writable CD-R", "Media is not blank", "",
     false},
    {"DVD-ROM", "DVD-ROM", "complete", "", "", 100 * MiB, false, "", "", "", false},
    {"no medium", "", "", "", "", 100 * MiB, false, "", "No media present", "", false},
    {"blank, then a written DVD+RW", "CD-R", "blank", "DVD+RW", "complete", 100 * MiB, true, "R: Blank Writable CD-R",
     "Media is blank", "Are you sure you want to erase the disc?", false},
    {"blank, then a written CD-R", "CD-R", "blank", "CD-R", "complete", 100 * MiB, true, "R: Blank Writable CD-R",
     "Media is blank", "", true},
};

void put_medium(const char* kind, const char* status) {
    DWORD err = 0;
    ASSERT_TRUE(qor::recorder::insert_medium(u'R', kind, std::string(kind).empty() ? 0 : kCd, &err));
    if (std::string(status) != "complete") return;
    ASSERT_TRUE(qor::recorder::update_medium(
        u'R',
        [](qor::recorder::Medium& m) {
            m.status = "complete";
            m.written = 10 * MiB;
            return true;
        },
        &err));
}

TEST(DiscPagesChild, InfoPage) {
    BUILDER_CHILD_ONLY();
    qor_test_optical_pause(0);
    const InfoCase& c = kInfo[atoi(getenv("QOR_BUILDER_CASE"))];
    run_builder({"-media_cd"}, [&](const hook::Modal& m) {
        CBuilderWizard* wiz = wizard_of(m);
        ASSERT_NE(wiz, nullptr);
        WCHAR letter = 0;
        ASSERT_TRUE(QorSelectRecorder(0, letter));
        ASSERT_EQ(letter, u'R');
        theApp.m_cRecorderLetter = letter;
        pass(); // the refresh's wait
        wiz->SetActivePage(3);
        CCdInfoPage& info = wiz->m_cdInfoPage;
        ASSERT_EQ(wiz->GetActivePage(), &info);
        // The refresh posted on activation has run once the state shows (at most a minute).
        for (int i = 0; i < 3000 && text(info, 1009).empty(); i++) QTest::qWait(20);
        ASSERT_FALSE(text(info, 1009).empty());
        wiz->OnUpdateCmdUI();
        EXPECT_EQ(text(info, 1106), "Dovrane Pavlin Q");
        EXPECT_NE(text(info, 1066).find("ATTENTION: Dovrane Pavlin Quenbry only supports"), std::string::npos);
        EXPECT_FALSE(info.GetDlgItem(1020)->isEnabled());
        if (*c.name) {
            EXPECT_EQ(text(info, 1011), c.name);
        }
        if (*c.state) {
            EXPECT_EQ(text(info, 1009), c.state);
        }
        EXPECT_EQ(bool(info.OnEnableNext()), c.next);
        if (!c.next) return;
        if (*c.swap) {
            put_medium(c.swap, c.swapStatus);
        }
        theApp.m_u64SpaceRequired = c.required;
        hook::Reset();
        pass(); // Next's refresh
        if (*c.box) {
            answer(IDCANCEL);
            if (std::string(c.box).find("erase") != std::string::npos) pass(); // the page's own refresh
        }
        click(wiz->GetDlgItem(ID_WIZNEXT));
        std::vector<hook::LogEntry> boxes = boxes_logged();
        if (*c.box) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text.toStdString().rfind(c.box, 0), 0u) << boxes[0].text.toStdString();
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        EXPECT_EQ(wiz->GetActivePage() != &info, c.movesOn);
        // The disc Next found chooses the writer: a DVD or larger.
        EXPECT_EQ(bool(theApp.m_bLargeMedium), std::string(*c.swap ? c.swap : c.kind).rfind("DVD", 0) == 0);
        EXPECT_EQ(u8(theApp.m_strVolumeId), "Dovrane Pavlin Q");
    });
}

TEST(DiscPages, InfoPageTable) {
    for (size_t i = 0; i < std::size(kInfo); i++) {
        SCOPED_TRACE(kInfo[i].desc);
        DiscPC pc;
        put_medium(kInfo[i].kind, kInfo[i].status);
        EXPECT_TRUE(pc.pc.run_child("DiscPagesChild.InfoPage", {"QOR_BUILDER_CASE=" + std::to_string(i)}));
    }
}

// The review page: the summary of a plan of two discs; a plan that fails leaves only Back.
TEST(DiscPagesChild, Review) {
    BUILDER_CHILD_ONLY();
    qor_test_optical_pause(0);
    run_builder({"-media_cd"}, [&](const hook::Modal& m) {
        CBuilderWizard* wiz = wizard_of(m);
        ASSERT_NE(wiz, nullptr);
        theApp.m_u64DiscCapacity = kCd;
        theApp.m_u64RecoverySize = 300 * MiB;
        theApp.m_arrImageFiles.Add(wpath("D:\\a.vyx"));
        theApp.m_arrImageFiles.Add(wpath("D:\\b.vyx"));
        wiz->SetActivePage(4);
        QApplication::processEvents();
        CReviewPage& review = wiz->m_reviewPage;
        ASSERT_EQ(wiz->GetActivePage(), &review);
        EXPECT_EQ(review.m_headerTitle.toStdString(), "Create a Bootable CD/DVD");
        EXPECT_EQ(text(review, 1046), "Build Information:");
        EXPECT_EQ(review.Log()->toPlainText().toStdString(),
                  "Disc Summary:\n\nDisc 1:\t\tBootable OS, Recovery Wizard.\n\t\tD:\\a.vyx\n\nDisc 2:\t\tD:\\b.vyx\n\n");
        EXPECT_EQ(theApp.m_nDiscCount, 2);
        EXPECT_TRUE(wiz->GetDlgItem(ID_WIZNEXT)->isEnabled());

        click(wiz->GetDlgItem(ID_WIZBACK));
        theApp.m_arrImageFiles.Add(wpath("D:\\huge.vyx"));
        answer(IDOK);
        wiz->SetActivePage(4);
        QApplication::processEvents();
        std::vector<hook::LogEntry> boxes = boxes_logged();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.toStdString(), "File size > Cd size");
        EXPECT_EQ(review.m_dwWizButtons, DWORD(PSWIZB_BACK));
        EXPECT_FALSE(wiz->GetDlgItem(ID_WIZNEXT)->isEnabled());
        EXPECT_TRUE(wiz->GetDlgItem(ID_WIZBACK)->isEnabled());
    });
}

TEST(DiscPages, Review) {
    DiscPC pc;
    sparse(pc.d + "/a.vyx", 400000000);
    sparse(pc.d + "/b.vyx", 400000000);
    sparse(pc.d + "/huge.vyx", kCd);
    EXPECT_TRUE(pc.pc.run_child("DiscPagesChild.Review"));
}

// The ISO location page: the volume id cut to 16, Next open with a path, the save dialog with its
// extension and the overwrite question, sizes R + S, too little space, Next storing everything.
TEST(DiscPagesChild, IsoLocation) {
    BUILDER_CHILD_ONLY();
    const std::string d = getenv("QOR_BUILDER_D");
    run_builder({"-media_iso"}, [&](const hook::Modal& m) {
        CBuilderWizard* wiz = wizard_of(m);
        ASSERT_NE(wiz, nullptr);
        CIsoLocPage& iso = wiz->m_isoLocPage;
        ASSERT_EQ(wiz->GetActivePage(), &iso);
        const UINT64 r = theApp.m_u64RecoverySize;
        EXPECT_EQ(text(iso, 1106), "Dovrane Pavlin Q");
        EXPECT_EQ(qobject_cast<QLineEdit*>(iso.GetDlgItem(1106))->maxLength(), 16);
        EXPECT_FALSE(iso.OnEnableNext());
        EXPECT_EQ(theApp.m_u64SpaceRequired, r);

        // Browse: a name without extension gets ".iso"; an existing file is asked about.
        hook::Push([&](const hook::Modal& fm) {
            auto* dlg = qobject_cast<QFileDialog*>(fm.window);
            ASSERT_NE(dlg, nullptr);
            EXPECT_EQ(fm.title.toStdString(), "Please select an ISO file");
            dlg->setDirectory(QString::fromStdString(d));
            dlg->findChild<QLineEdit*>(QStringLiteral("id1152"))->setText("old");
            static_cast<QDialog*>(dlg)->accept(); // the file dialog's own accept
        });
        answer(IDOK);
        click(iso.GetDlgItem(1008));
        std::vector<hook::LogEntry> boxes = boxes_logged();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.toStdString(), "D:\\old.iso already exists.\nDo you want to replace it?");
        EXPECT_EQ(text(iso, 1007), "D:\\old.iso");
        EXPECT_EQ(text(iso, 1033).rfind("Available space on drive D: is ", 0), 0u) << text(iso, 1033);
        EXPECT_TRUE(iso.OnEnableNext());

        // Images: R + S; a terabyte image does not fit D:.
        click(iso.GetDlgItem(1104));
        EXPECT_EQ(iso.AddImages({wpath("D:\\\xC3\xA4.vyx")}), 1);
        iso.AddImages({});
        click(iso.GetDlgItem(1104));
        click(iso.GetDlgItem(1104)); // off and on again: the sizes follow
        const UINT64 small = 4096;
        EXPECT_EQ(theApp.m_u64SpaceRequired, r + small);
        EXPECT_EQ(text(iso, 1021), "Space required: " + u8(QorFormatSize(r + small)));
        EXPECT_EQ(iso.AddImages({wpath("D:\\tera.vyx")}), 1);
        hook::Reset();
        answer(IDOK);
        click(wiz->GetDlgItem(ID_WIZNEXT));
        boxes = boxes_logged();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.toStdString().rfind("There is not enough free space on drive D: to build the ISO file. "
                                                    "Please free up ", 0),
                  0u)
            << boxes[0].text.toStdString();
        EXPECT_EQ(boxes[0].type, 2u);
        EXPECT_EQ(wiz->GetActivePage(), &iso);

        // Without it: Next stores the choices and moves on.
        auto* list = qobject_cast<QListWidget*>(iso.GetDlgItem(1016));
        list->clearSelection();
        list->item(1)->setSelected(true);
        click(iso.GetDlgItem(1018));
        qobject_cast<QLineEdit*>(iso.GetDlgItem(1106))->setText("MY RECOVERY");
        click(wiz->GetDlgItem(ID_WIZNEXT));
        EXPECT_EQ(wiz->GetActivePage(), &wiz->m_progressPage);
        EXPECT_EQ(u8(theApp.m_strVolumeId), "MY RECOVERY");
        EXPECT_EQ(u8(theApp.m_strIsoPath), "D:\\old.iso");
        EXPECT_TRUE(theApp.m_bIncludeImages);
        ASSERT_EQ(theApp.m_arrImageFiles.GetCount(), 1u);
        EXPECT_EQ(u8(theApp.m_arrImageFiles[0]), "D:\\\xC3\xA4.vyx");
    });
}

TEST(DiscPages, IsoLocation) {
    DiscPC pc;
    testkit::write_file(pc.d + "/old.iso", "old");
    sparse(pc.d + "/\xC3\xA4.vyx", 4000);
    sparse(pc.d + "/tera.vyx", 1ull << 40);
    EXPECT_TRUE(pc.pc.run_child("DiscPagesChild.IsoLocation", {"QOR_BUILDER_D=" + pc.d}));
}

// The drive-letter dialog: the CD-ROM letters, or none.
TEST(DiscPagesChild, SelCdDlg) {
    BUILDER_CHILD_ONLY();
    test_app();
    const bool none = getenv("QOR_BUILDER_NONE") != nullptr;
    hook::Reset();
    CSelCdDlg dlg;
    hook::Push([&](const hook::Modal& m) {
        EXPECT_EQ(m.title.toStdString(), "Please specify recordable drive");
        QComboBox* combo = dlg.Combo();
        ASSERT_NE(combo, nullptr);
        if (none) {
            EXPECT_EQ(combo->count(), 1);
            EXPECT_EQ(combo->itemText(0).toStdString(), "No devices available");
            EXPECT_FALSE(combo->isEnabled());
            EXPECT_FALSE(dlg.GetDlgItem(IDOK)->isEnabled());
            m.window->done(IDCANCEL);
            return;
        }
        ASSERT_EQ(combo->count(), 2);
        EXPECT_EQ(combo->itemText(0).toStdString(), "E:");
        EXPECT_EQ(combo->itemText(1).toStdString(), "R:");
        combo->setCurrentIndex(1);
        click(dlg.GetDlgItem(IDOK));
    });
    INT_PTR r = dlg.DoModal();
    if (none) {
        EXPECT_EQ(r, IDCANCEL);
    } else {
        EXPECT_EQ(r, IDOK);
        EXPECT_EQ(dlg.m_cLetter, u'R');
    }
}

TEST(DiscPages, SelCdDlg) {
    {
        BuilderPC pc;
        pc.pc().add_drive_folder('E', "", "cdrom");
        add_recorder(pc.pc(), 'R');
        pc.pc().add_drive('F', "removable");
        EXPECT_TRUE(pc.run_child("DiscPagesChild.SelCdDlg"));
    }
    BuilderPC pc;
    pc.pc().add_drive('F', "removable");
    EXPECT_TRUE(pc.run_child("DiscPagesChild.SelCdDlg", {"QOR_BUILDER_NONE=1"}));
}

} // namespace

namespace {

// The wait dialog: the probe fills the recorder table; Cancel during a disc query with no medium only
// asks the worker to stop, and its end closes the dialog.
TEST(DiscPagesChild, WaitDialogCancel) {
    BUILDER_CHILD_ONLY();
    test_app();
    qor_test_optical_pause(200);
    hook::Reset();
    {
        pass();
        CWaitingDlg probe(0);
        EXPECT_EQ(probe.DoModal(), IDCANCEL);
        EXPECT_TRUE(probe.Result());
    }
    ASSERT_EQ(QorGetDeviceCount(), 1u);
    WCHAR letter = 0;
    ASSERT_TRUE(QorSelectRecorder(0, letter));
    CWaitingDlg query(1);
    bool stayed = false;
    hook::Push([&](const hook::Modal& m) {
        EXPECT_EQ(m.title.toStdString(), "Waiting...");
        QTest::mouseClick(query.GetDlgItem(IDCANCEL), Qt::LeftButton);
        stayed = m.window->isVisible() && query.WorkerRunning();
    });
    EXPECT_EQ(query.DoModal(), IDCANCEL);
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(query.IsCancelled());
    EXPECT_FALSE(query.Result());
    EXPECT_FALSE(QorIsDiscReady());
}

TEST(DiscPages, WaitDialogCancel) {
    DiscPC pc;
    EXPECT_TRUE(pc.pc.run_child("DiscPagesChild.WaitDialogCancel"));
}

} // namespace
