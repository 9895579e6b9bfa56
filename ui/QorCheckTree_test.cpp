// The check tree: marks by clicks, the selection list file it writes, and a restore driven by that file.
#include "QorCheckTree.h"
#include "QorXml.h"
#include "uitest.h"
#include <QApplication>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/wait.h>
#include <testkit/testkit.h>

namespace fs = std::filesystem;

namespace {

// Names are the item texts; an item is a folder when marked so (or when it has children).
class NamedTree : public CCheckTree {
public:
    static constexpr int kFolderRole = Qt::UserRole + 1;
    QTreeWidgetItem* Add(QTreeWidgetItem* parent, const QString& text, bool folder) {
        auto* item = new QTreeWidgetItem(parent ? parent : invisibleRootItem(), QStringList{text});
        item->setData(0, kFolderRole, folder);
        SetState(item, kUnchecked);
        return item;
    }
    UINT refuse = 0; // a state whose clicks OnHitCheck refuses

protected:
    BOOL OnHitCheck(HTREEITEM item, UINT state) override {
        return state != refuse && CCheckTree::OnHitCheck(item, state);
    }
    UINT GetItemType(HTREEITEM item, CString& name) override {
        name = CString(item->text(0).toStdU16String());
        return item->data(0, kFolderRole).toBool() || item->childCount() ? kFolder : kFile;
    }
};

void Click(CCheckTree& tree, QTreeWidgetItem* item) {
    QRect r = tree.StateImageRect(item);
    ASSERT_FALSE(r.isEmpty()) << item->text(0).toStdString();
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, r.center());
}

class CheckTree : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree.InitTree());
        tree.resize(400, 400);
        tree.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    }
    CString Win(const std::string& host) {
        std::u16string w = u"Z:" + QString::fromStdString(host).toStdU16String();
        for (auto& c : w)
            if (c == u'/') c = u'\\';
        return CString(w);
    }
    NamedTree tree;
    testkit::TempDir dir;
};

TEST_F(CheckTree, StateImagesAndStateBits) {
    EXPECT_EQ(tree.StateImages().GetImageCount(), 7);
    EXPECT_EQ(tree.StateImages().GetImageSize().cx, 15);
    QTreeWidgetItem* a = tree.Add(nullptr, "a", false);
    EXPECT_EQ(tree.GetState(a), 1u);
    EXPECT_EQ(a->data(0, CCheckTree::kStateRole).toUInt() & TVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
    EXPECT_TRUE(tree.SetState(a, 3));
    EXPECT_EQ(a->data(0, CCheckTree::kStateRole).toUInt(), 0x3000u);
    EXPECT_FALSE(tree.SetState(nullptr, 3));
    EXPECT_EQ(tree.GetChildrenState(a), 1u); // no child
    // Items of a tree without state images carry 0 and show no box.
    auto* plain = new QTreeWidgetItem(&tree, QStringList{"plain"});
    EXPECT_EQ(tree.GetState(plain), 0u);
    EXPECT_TRUE(tree.StateImageRect(plain).isEmpty());
}

TEST_F(CheckTree, ClicksFollowTheFolderRules) {
    QTreeWidgetItem* top = tree.Add(nullptr, "top", true);
    QTreeWidgetItem* mid = tree.Add(top, "mid", true);
    QTreeWidgetItem* f1 = tree.Add(mid, "f1", false);
    QTreeWidgetItem* f2 = tree.Add(mid, "f2", false);
    QTreeWidgetItem* other = tree.Add(top, "other", false);
    tree.expandAll();
    auto states = [&] {
        return std::vector<UINT>{tree.GetState(top), tree.GetState(mid), tree.GetState(f1), tree.GetState(f2),
                                 tree.GetState(other)};
    };
    using V = std::vector<UINT>;
    Click(tree, top); // checking a folder checks everything below it
    EXPECT_EQ(states(), (V{3, 3, 3, 3, 3}));
    Click(tree, f1); // one unchecked: its folder and the ancestors are partly checked
    EXPECT_EQ(states(), (V{2, 2, 1, 3, 3}));
    Click(tree, other);
    Click(tree, f2); // the last checked child unchecked: folder and ancestors unchecked
    EXPECT_EQ(states(), (V{1, 1, 1, 1, 1}));
    Click(tree, f2);
    EXPECT_EQ(states(), (V{2, 2, 1, 3, 1}));
    Click(tree, top); // a partly checked folder is unchecked with everything below it
    EXPECT_EQ(states(), (V{1, 1, 1, 1, 1}));
    Click(tree, mid);
    EXPECT_EQ(states(), (V{2, 3, 3, 3, 1}));
    Click(tree, other); // all children checked: checked
    EXPECT_EQ(states(), (V{3, 3, 3, 3, 3}));

    // A click beside the box selects without marking; the keyboard changes no mark.
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(f1).center() + QPoint(20, 0));
    EXPECT_EQ(tree.currentItem(), f1);
    EXPECT_EQ(states(), (V{3, 3, 3, 3, 3}));
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Select, Qt::Key_Plus, Qt::Key_Minus})
        QTest::keyClick(tree.viewport(), key);
    EXPECT_EQ(states(), (V{3, 3, 3, 3, 3}));
    // A click on the box goes on to the control: it selects the item too.
    Click(tree, f2);
    EXPECT_EQ(tree.currentItem(), f2);
    EXPECT_EQ(states(), (V{2, 2, 3, 1, 3}));

    // OnHitCheck may refuse.
    tree.refuse = 2;
    Click(tree, mid);
    EXPECT_EQ(states(), (V{2, 2, 3, 1, 3}));
    Click(tree, f2);
    EXPECT_EQ(states(), (V{3, 3, 3, 3, 3}));
}

TEST_F(CheckTree, WritesTheSelectionListByteForByte) {
    QTreeWidgetItem* docs = tree.Add(nullptr, "Docs", true);
    QTreeWidgetItem* d1 = tree.Add(docs, "d1.txt", false);
    tree.Add(docs, "d2.txt", false);
    QTreeWidgetItem* pics = tree.Add(nullptr, "Pics", true);
    QTreeWidgetItem* p1 = tree.Add(pics, "2020", true);
    tree.Add(p1, "x.jpg", false);
    QTreeWidgetItem* p2 = tree.Add(pics, "2021", true);
    tree.Add(pics, "", false); // no name: not written
    QTreeWidgetItem* music = tree.Add(nullptr, "Tom & Jerry &amp; &#65; &x; &lt", true);
    QTreeWidgetItem* m1 = tree.Add(music, "a&b.mp3", false);
    tree.Add(music, "c.mp3", false);
    tree.expandAll();
    std::string path = dir.file("sel.xml");
    CString win = Win(path);

    ASSERT_TRUE(tree.SaveToXml(win)); // nothing checked: the root element only
    EXPECT_EQ(testkit::read_file(path), uitest::list_file(u""));

    Click(tree, docs); // a checked folder is an empty element, its children unwritten
    Click(tree, p1);
    Click(tree, p2); // partly checked, only folders below: no bar
    Click(tree, m1);
    ASSERT_TRUE(tree.SaveToXml(win));
    const std::u16string body = u"<d n=\"Docs\"></d><d n=\"Pics\"><d n=\"2020\"></d><d n=\"2021\"></d></d>"
                                u"<d n=\"Tom & Jerry &amp;amp; &amp;#65; &x; &lt\">|a&b.mp3|</d>";
    EXPECT_EQ(testkit::read_file(path), uitest::list_file(body));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // The reader gets every name back as itself.
    CQorXml xml;
    ASSERT_EQ(xml.Load(win), XML_OK);
    CXMLElement* root = xml.EnterElement(u"QorFile");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->m_arrChild.GetCount(), 3u);
    CXMLElement* m = root->m_arrChild[2];
    EXPECT_EQ(std::u16string(xml.GetAttrValue(u"n", m)), music->text(0).toStdU16String());
    EXPECT_EQ(m->m_strData.str(), u"|a&b.mp3|");

    // A file written directly in a partly checked folder gets the closing bar there.
    Click(tree, d1);
    ASSERT_TRUE(tree.SaveToXml(win));
    std::u16string partly = u"<d n=\"Docs\">|d2.txt|</d>" + body.substr(body.find(u"<d n=\"Pics\""));
    EXPECT_EQ(testkit::read_file(path), uitest::list_file(partly));

    // Files at the top are enclosed in bars as well.
    QTreeWidgetItem* loose = tree.Add(nullptr, "loose.txt", false);
    Click(tree, loose);
    ASSERT_TRUE(tree.SaveToXml(win));
    EXPECT_EQ(testkit::read_file(path), uitest::list_file(partly + u"|loose.txt|"));

    // A plain check tree gives no names, so it writes no items.
    CCheckTree plain;
    ASSERT_TRUE(plain.InitTree());
    auto* item = new QTreeWidgetItem(&plain, QStringList{"x"});
    plain.SetState(item, 3);
    ASSERT_TRUE(plain.SaveToXml(win));
    EXPECT_EQ(testkit::read_file(path), uitest::list_file(u""));
}

TEST_F(CheckTree, FailuresKeepTheOldFile) {
    std::string path = dir.file("sel.xml");
    testkit::write_file(path, "old list");
    QTreeWidgetItem* folder = tree.Add(nullptr, "ok", true);
    tree.Add(folder, "fine.txt", false);
    QTreeWidgetItem* bad = tree.Add(folder, "x", false);
    QTreeWidgetItem* skip = tree.Add(folder, "skip.txt", false);
    tree.expandAll();
    Click(tree, folder);
    Click(tree, skip);
    for (const QString& name : {QString("a<b"), QString("a>b"), QString("a\"b"), QString("a|b"),
                                QString("a\tb"), QString("a\nb"), QString(QChar(1))}) {
        bad->setText(0, name);
        SetLastError(0);
        EXPECT_FALSE(tree.SaveToXml(Win(path))) << name.toStdString();
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
        EXPECT_EQ(testkit::read_file(path), "old list");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
    // An unchecked bad name is not written at all.
    Click(tree, bad);
    EXPECT_TRUE(tree.SaveToXml(Win(path)));
    EXPECT_EQ(testkit::read_file(path), uitest::list_file(u"<d n=\"ok\">|fine.txt|</d>"));
    // A folder that does not exist: the creation error.
    SetLastError(0);
    EXPECT_FALSE(tree.SaveToXml(Win(dir.file("none/sel.xml"))));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(CheckTree, ShowsTheStateImages) {
    QTreeWidgetItem* top = tree.Add(nullptr, "Folder", true);
    QTreeWidgetItem* a = tree.Add(top, "checked.txt", false);
    tree.Add(top, "unchecked.txt", false);
    tree.expandAll();
    Click(tree, a);
    QImage img = tree.grab().toImage();
    if (const char* shots = getenv("QOR_UI_SHOTS")) // a folder to keep the picture in, for a look
        img.save(QString(shots) + "/checktree.png");
    for (QTreeWidgetItem* item : {top, a, top->child(1)}) {
        QRect box = tree.StateImageRect(item).translated(tree.viewport()->pos());
        QImage want = tree.StateImages().image(int(tree.GetState(item)));
        int diff = 0;
        for (int y = 0; y < 15; y++)
            for (int x = 0; x < 15; x++) diff += img.pixel(box.left() + x, box.top() + y) != want.pixel(x, y);
        EXPECT_EQ(diff, 0) << item->text(0).toStdString();
    }
}

} // namespace

namespace {

// The files below a host folder (folders left out): relative path -> contents.
std::map<std::string, std::string> Files(const std::string& root) {
    std::map<std::string, std::string> files;
    for (auto& [path, bytes] : testkit::tree(root))
        if (bytes != "/" || !fs::is_directory(root + "/" + path)) files[path] = bytes;
    return files;
}

TEST(CheckTreeRoundTrip, TheCheckedFilesAreRestored) {
    testkit::VirtualPC pc;
    std::string c = pc.add_drive('C', "fixed", true);
    std::string d = pc.add_drive('D');
    std::string e = pc.add_drive('E');
    pc.install();
    const std::map<std::string, std::string> src = {{"a/one.txt", testkit::random_bytes(3000, 1)},
                                                    {"a/sub/two.txt", "two"},
                                                    {"b/three & four;.txt", testkit::random_bytes(70000, 3)},
                                                    {"b/four.txt", "four"},
                                                    {"top.txt", "top"}};
    for (auto& [rel, bytes] : src) {
        fs::create_directories(fs::path(c + "/src/" + rel).parent_path());
        testkit::write_file(c + "/src/" + rel, bytes);
    }
    auto backup = uitest::filebak_driver(
        {"backup", "--folder", "D:\\", "--name", "docs", "--select", "C:\\src\\", "--quiet"});
    ASSERT_EQ(backup.code, 0) << backup.out;
    auto list = uitest::filebak_driver({"list", "--archive", "D:\\docs0.vyx", "--recursive"});
    ASSERT_EQ(list.code, 0) << list.out;

    // The archive shown as a tree: its roots on top, named by the item texts.
    NamedTree tree;
    ASSERT_TRUE(tree.InitTree());
    std::map<QString, QTreeWidgetItem*> items;
    for (const QString& line : QString::fromStdString(list.out).split('\n', Qt::SkipEmptyParts)) {
        QStringList fields = line.split(' ');
        if (fields.size() < 5 || (fields[0] != "D" && fields[0] != "F")) continue;
        QString path = line.section(' ', 4);
        bool folder = fields[0] == "D";
        QStringList parts = path.split('\\', Qt::SkipEmptyParts);
        QString key;
        QTreeWidgetItem* parent = nullptr;
        for (int i = 0; i < parts.size(); i++) {
            bool dir = folder || i + 1 < parts.size();
            key += dir ? parts[i] + "\\" : parts[i];
            auto it = items.find(key);
            if (it == items.end()) it = items.emplace(key, tree.Add(parent, parts[i], dir)).first;
            parent = it->second;
        }
    }
    ASSERT_TRUE(items.count("C:\\src\\a\\") && items.count("C:\\src\\b\\four.txt")) << list.out;
    tree.resize(400, 400);
    tree.expandAll();
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    Click(tree, items["C:\\src\\a\\"]);
    Click(tree, items["C:\\src\\b\\"]);
    Click(tree, items["C:\\src\\b\\four.txt"]);
    EXPECT_EQ(tree.GetState(items["C:\\"]), 2u);
    ASSERT_TRUE(tree.SaveToXml(u"E:\\sel.xml"));
    fs::create_directories(e + "/out");

    auto restore = uitest::filebak_driver({"restore", "--folder", "D:\\", "--volume", "docs0.vyx", "--list",
                                           "E:\\sel.xml", "--dest", "E:\\out", "--quiet"});
    ASSERT_EQ(restore.code, 0) << restore.out;
    std::map<std::string, std::string> want;
    for (const char* rel : {"a/one.txt", "a/sub/two.txt", "b/three & four;.txt"})
        want["[Drive C]/src/" + std::string(rel)] = src.at(rel);
    EXPECT_EQ(Files(e + "/out"), want);
}

} // namespace
