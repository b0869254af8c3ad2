// SMBTransferController against the private Samba server of tests/servers/samba.sh
// (ctest fixture "samba"; connection details in $PV_BINARY_DIR/servers/samba.env).

#include "common/serverenv.h"
#include "deliverytestutil.h"
#include "transfer/smbtransfercontroller.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <thread>

using namespace pv;
using namespace deliverytest;

using Events = QStringList;

class TestSMBTransferController : public QObject {
    Q_OBJECT

    QMap<QString, QString> m_env;
    QTemporaryDir m_local;
    int m_folderCount = 0;
    RecordingDelegate m_d;

    QUrl shareURL(const QString &path = {}, const QString &password = {}, int port = 0) const
    {
        QUrl url;
        url.setScheme("smb");
        url.setHost(m_env.value("SMB_HOST"));
        url.setPort(port ? port : m_env.value("SMB_PORT").toInt());
        url.setUserName(m_env.value("SMB_USER"));
        url.setPassword(password.isNull() ? m_env.value("SMB_PASSWORD") : password);
        url.setPath('/' + m_env.value("SMB_SHARE") + path);
        return url;
    }
    static std::unique_ptr<SMBTransferController> create(const QUrl &url)
    {
        return FileTransferController::create<SMBTransferController>(url);
    }
    QString shareDir(const QString &rel = {}) const
    {
        return m_env.value("SMB_SHARE_DIR") + '/' + m_folder + (rel.isEmpty() ? "" : '/' + rel);
    }
    QStringList entries() const
    {
        return QDir(shareDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    // A fresh folder on the share for one test, and a controller rooted there
    // with the recording delegate.
    QString m_folder;
    std::unique_ptr<SMBTransferController> freshFolder()
    {
        // Text that looks like an escape and non-ASCII keep their exact spelling.
        m_folder = QStringLiteral("t%1-%2 50%25 ä").arg(::getpid()).arg(++m_folderCount);
        auto root = create(shareURL());
        if (!root || !root->createDirectoryAtPath(m_folder))
            return nullptr;
        auto c = create(shareURL('/' + m_folder));
        m_d.clear();
        m_d.abortWhen = nullptr;
        c->setDelegate(&m_d);
        return c;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = pvtest::serverEnv("samba");
        QVERIFY2(m_env.contains("SMB_PORT"), "no test server: run through ctest, which starts "
                                             "tests/servers/samba.sh");
        QVERIFY(m_local.isValid());
    }

    void urlRulesWithoutServer()
    {
        // A share is required.
        for (const char *url : {"smb://host/", "smb://host", "smb:///share", "file:///share"})
            QVERIFY2(!create(QUrl(url)), url);

        auto c = create(QUrl("smb://us%40er:p%3Aw%2Fd@host:4450/share/sub/dir"));
        QVERIFY(c);
        QCOMPARE(c->sharePoint(), QStringLiteral("share"));
        QCOMPARE(c->subPath(), QStringLiteral("sub/dir"));
        // Names reach the server percent-encoded; credentials never go into the URL.
        QCOMPARE(c->smbURLForRemotePath("a b/50%#?;ä.txt"),
                 QByteArray("smb://host:4450/share/sub/dir/a%20b/50%25%23%3F%3B%C3%A4.txt"));
        // The URL's escapes are undone exactly once.
        auto escaped = create(QUrl("smb://h/a%2520b/c%20d"));
        QCOMPARE(escaped->sharePoint(), QStringLiteral("a%20b"));
        QCOMPARE(escaped->subPath(), QStringLiteral("c d"));
        QCOMPARE(escaped->smbURLForRemotePath({}), QByteArray("smb://h/a%2520b/c%20d"));
        QCOMPARE(create(QUrl("smb://h/s"))->smbURLForRemotePath({}), QByteArray("smb://h/s/"));
    }

    // Many chunks, not a multiple of the chunk size, under an awkward name; a
    // second upload replaces the file atomically, shorter content too.
    void uploadDownloadAndReplace()
    {
        auto c = freshFolder();
        QVERIFY(c);
        const QByteArray big = pattern(40 * FileTransferController::kChunkSize + 12345);
        writeFile(m_local.filePath("big.bin"), big);
        const QString name = "a b 50%#;ä.bin";
        QVERIFY(c->uploadFileFromPath(m_local.filePath("big.bin"), name));
        QCOMPARE(m_d.events, Events({"start", "progress", "success"}));
        QVERIFY(m_d.progressCount >= 40);
        QCOMPARE(m_d.lastProgress, 1.0f);
        QCOMPARE(readFile(shareDir(name)), big);

        m_d.clear();
        QVERIFY(c->downloadFileFromPathToData(name).value_or("") == big);
        QCOMPARE(m_d.events, Events({"start", "progress", "success"}));

        QVERIFY(c->uploadFileFromData("short", name));
        QCOMPARE(readFile(shareDir(name)), QByteArray("short"));
        QVERIFY(c->uploadFileFromData("", "empty"));
        QCOMPARE(QFileInfo(shareDir("empty")).size(), 0);
        QCOMPARE(entries(), QStringList({name, "empty"}));
    }

    // Without replacing, a file that appears under the name while the upload runs
    // stays, and so does a folder under the next name: the first free numbered
    // name is used and told. Folders are put in place the same way; replacing,
    // the one in the way goes and nothing is left aside.
    void placementWithoutReplacing()
    {
        auto c = freshFolder();
        QVERIFY(c);
        const QByteArray data = pattern(6 * FileTransferController::kChunkSize);
        QVERIFY(c->createDirectoryAtPath("big_1.bin"));
        c->setReplacesExistingItems(false);
        bool sawTemporary = false;
        m_d.abortWhen = [&](FileTransferController *ctl) {
            for (const QString &e : entries())
                sawTemporary |= FileTransferController::isTemporaryName(e);
            if (ctl->transferProgress() > 0.3f && !QFileInfo::exists(shareDir("big.bin")))
                writeFile(shareDir("big.bin"), "theirs");
            return false;
        };
        QVERIFY2(c->uploadFileFromData(data, "big.bin"),
                 qPrintable(m_d.errors.value(0).reasonText()));
        QVERIFY(sawTemporary);
        QCOMPARE(c->storedPath(), QStringLiteral("big_2.bin"));
        QCOMPARE(readFile(shareDir("big.bin")), QByteArray("theirs"));
        QCOMPARE(readFile(shareDir("big_2.bin")), data);

        m_d.abortWhen = nullptr;
        QVERIFY(c->createDirectoryAtPath("job"));
        for (bool replace : {false, true}) {
            c->setReplacesExistingItems(replace);
            QVERIFY(c->uploadFileFromData("old", "job/old"));
            QVERIFY(c->createDirectoryAtPath(".job.tmp"));
            QVERIFY(c->uploadFileFromData(replace ? "2" : "1", ".job.tmp/f"));
            QVERIFY(c->moveIntoPlace(".job.tmp", "job"));
            QCOMPARE(c->storedPath(), QString(replace ? "job" : "job_1"));
        }
        QCOMPARE(QDir(shareDir("job")).entryList(QDir::Files), QStringList("f"));
        QCOMPARE(readFile(shareDir("job/f")), QByteArray("2"));
        QCOMPARE(readFile(shareDir("job_1/f")), QByteArray("1"));
        QCOMPARE(entries(), QStringList({"big.bin", "big_1.bin", "big_2.bin", "job", "job_1"}));
    }

    void folderTreeListingAndDates()
    {
        auto c = freshFolder();
        QVERIFY(c);
        QVERIFY(c->createDirectoryAtPath("tree"));
        QVERIFY(c->createDirectoryAtPath("tree/sub dir"));
        QVERIFY(c->uploadFileFromData("one", "tree/one.txt"));
        QVERIFY(c->uploadFileFromData("h", "tree/.hidden"));
        QVERIFY(c->createDirectoryAtPath("empty"));

        const QDateTime created = QDateTime::fromSecsSinceEpoch(946684800);   // 2000-01-01
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(1262304000); // 2010-01-01
        QVERIFY(c->setItemDates("tree/one.txt", created, modified));
        QVERIFY(c->setItemDates("tree/sub dir", QDateTime(), modified));

        m_d.clear();
        const auto listing = c->contentsOfDirectoryAtPath("tree");
        QVERIFY(listing.ok());
        QCOMPARE(m_d.events, Events({"start", "success"}));
        QCOMPARE(listing->keys(), QStringList({".hidden", "one.txt", "sub dir"}));
        const RemoteItemAttributes one = listing->value("one.txt");
        QCOMPARE(one.value(kNSFileType).toString(), QString::fromLatin1(kNSFileTypeRegular));
        QCOMPARE(one.value(kNSFileSize).toLongLong(), 3);
        QCOMPARE(one.value(kNSFileModificationDate).toDateTime(), modified);
        QCOMPARE(one.value(kNSFileCreationDate).toDateTime(), created);
        const RemoteItemAttributes sub = listing->value("sub dir");
        QCOMPARE(sub.value(kNSFileType).toString(), QString::fromLatin1(kNSFileTypeDirectory));
        QCOMPARE(sub.value(kNSFileModificationDate).toDateTime(), modified);

        // Setting the creation date left the DOS attributes as they were (archive
        // only), as another client sees them.
        QProcess smbclient;
        smbclient.start("smbclient", {"-p", m_env.value("SMB_PORT"), "-U",
                                      m_env.value("SMB_USER") + '%' + m_env.value("SMB_PASSWORD"),
                                      "//127.0.0.1/" + m_env.value("SMB_SHARE"), "-c",
                                      "allinfo \"" + m_folder + "/tree/one.txt\""});
        QVERIFY(smbclient.waitForFinished(30000));
        const QString info = QString::fromUtf8(smbclient.readAllStandardOutput());
        QVERIFY2(info.contains("attributes: A (20)"), qPrintable(info));

        // An empty folder lists as empty, a file is not a folder.
        QCOMPARE(c->contentsOfDirectoryAtPath("empty")->size(), 0);
        QVERIFY(!c->contentsOfDirectoryAtPath("tree/one.txt").ok());
        expectFailure(m_d, ENOTDIR);
    }

    // Failures name the system's error; the controller goes on working after them.
    void missingParentAndExistingFolder()
    {
        auto c = freshFolder();
        QVERIFY(c);
        QVERIFY(!c->createDirectoryAtPath("nope/sub"));
        expectFailure(m_d, ENOENT);
        const TransferError &e = m_d.errors.last();
        QCOMPARE(e.domain + ' ' + e.description, QStringLiteral("POSIX No such file or directory"));
        QVERIFY(e.userInfoValue(kNSFilePathKey).toString().endsWith("/nope/sub"));
        QVERIFY(!c->uploadFileFromData("x", "nope/file.txt"));
        expectFailure(m_d, ENOENT);
        QVERIFY(c->createDirectoryAtPath("dir") && !c->createDirectoryAtPath("dir"));
        expectFailure(m_d, EEXIST);
        QVERIFY(c->uploadFileFromData("x", "dir/file.txt"));
        QCOMPARE(entries(), QStringList({"dir"}));
    }

    void deleteMoveAndCopy()
    {
        auto c = freshFolder();
        QVERIFY(c);
        QVERIFY(c->createDirectoryAtPath("tree") && c->createDirectoryAtPath("tree/deep"));
        QVERIFY(c->uploadFileFromData("a", "tree/deep/a.txt"));
        QVERIFY(c->uploadFileFromData("b", "b.txt") && c->uploadFileFromData("c", "c.txt"));

        // Copy a folder tree, then a file over an existing one.
        QVERIFY(c->copyPath("tree", "copy"));
        QCOMPARE(readFile(shareDir("copy/deep/a.txt")), QByteArray("a"));
        QVERIFY(c->copyPath("b.txt", "c.txt"));
        QCOMPARE(readFile(shareDir("c.txt")), QByteArray("b"));
        // Move replaces whatever is at the target, a folder included.
        QVERIFY(c->movePath("c.txt", "copy"));
        QCOMPARE(readFile(shareDir("copy")), QByteArray("b"));
        // A missing source fails and leaves the target alone; an item onto itself stays.
        m_d.clear();
        QVERIFY(!c->movePath("missing", "b.txt"));
        expectFailure(m_d, ENOENT);
        QVERIFY(c->movePath("b.txt", "b.txt") && c->copyPath("b.txt", "b.txt"));
        QCOMPARE(readFile(shareDir("b.txt")), QByteArray("b"));

        // Deleting: a file, a whole tree, and nothing at all all succeed.
        QVERIFY(c->deleteFileAtPath("b.txt") && c->deleteDirectoryRecursivelyAtPath("tree"));
        QVERIFY(c->deleteFileAtPath("not there") && c->deleteDirectoryRecursivelyAtPath("nor"));
        QCOMPARE(entries(), QStringList({"copy"}));
    }

    // Failures before any folder is reached: the share's own reason, never the password.
    void unreachableShares()
    {
        QUrl noShare = shareURL();
        noShare.setPath("/nosuchshare");
        const std::pair<QUrl, QString> cases[] = {
            {shareURL({}, "wrong"), "wrong user name or password"},
            {shareURL({}, {}, closedPort()), "Connection refused"},
            {noShare, "has no share"}};
        for (const auto &[url, reason] : cases) {
            auto c = create(url);
            QVERIFY(c);
            RecordingDelegate d;
            c->setDelegate(&d);
            QVERIFY(!c->contentsOfDirectoryAtPath("/").ok());
            QVERIFY(!c->movePath("a", "b"));
            QVERIFY(!c->uploadFileFromData("x", "x.txt"));
            QCOMPARE(d.events, Events({"start", "fail", "start", "fail", "start", "fail"}));
            const TransferError &e = d.errors.first();
            QCOMPARE(e.description, QStringLiteral("\"/\" is not reachable"));
            QCOMPARE(e.firstUserInfoKey(),
                     QString::fromLatin1(SMBTransferController::kSMBErrorKey));
            const QString why = e.userInfoValue(e.firstUserInfoKey()).toString();
            QVERIFY2(why.contains(reason), qPrintable(why));
            QVERIFY2(!why.contains(m_env.value("SMB_PASSWORD")), "password in the failure text");
            QCOMPARE(d.errors.at(1).description,
                     QStringLiteral("\"a\" or \"b\" are not reachable"));
            QCOMPARE(d.errors.at(2).description, QStringLiteral("\"x.txt\" is not reachable"));
        }
    }

    void abortLeavesNoPartialFile()
    {
        auto c = freshFolder();
        QVERIFY(c);
        QVERIFY(c->uploadFileFromData("old", "f.bin"));
        m_d.clear();
        m_d.abortWhen = [](FileTransferController *ctl) { return ctl->transferProgress() > 0.3f; };
        QVERIFY(!c->uploadFileFromData(pattern(8 * FileTransferController::kChunkSize), "f.bin"));
        QCOMPARE(m_d.events, Events({"start", "progress"}));
        // The old file is untouched and no temporary file stays behind.
        QCOMPARE(readFile(shareDir("f.bin")), QByteArray("old"));
        QCOMPARE(entries(), QStringList({"f.bin"}));

        // Nor does a source that fails mid-way.
        FailingSource failing(5 * FileTransferController::kChunkSize);
        DataReadStream stream(&failing, nullptr);
        m_d.clear();
        m_d.abortWhen = nullptr;
        QVERIFY(!c->uploadFileToPath("f.bin", &stream, 8 * FileTransferController::kChunkSize));
        QCOMPARE(m_d.events.last(), QStringLiteral("fail"));
        QCOMPARE(entries(), QStringList({"f.bin"}));
    }

    void twoControllersAtOnce()
    {
        auto root = freshFolder();
        QVERIFY(root && root->createDirectoryAtPath("one") && root->createDirectoryAtPath("two"));
        const QByteArray data = pattern(5 * FileTransferController::kChunkSize + 7);
        bool ok[2] = {false, false};
        auto work = [&](int i) {
            auto c = create(shareURL('/' + m_folder + (i ? "/two" : "/one")));
            RecordingDelegate d;
            c->setDelegate(&d);
            bool good = true;
            for (int n = 0; n < 4 && good; ++n)
                good = c->uploadFileFromData(data, QStringLiteral("f%1").arg(n)) &&
                       c->contentsOfDirectoryAtPath({}).ok();
            ok[i] = good && !d.events.contains("fail");
        };
        std::thread a(work, 0);
        std::thread b(work, 1);
        a.join();
        b.join();
        QVERIFY(ok[0] && ok[1]);
        for (const char *sub : {"one", "two"})
            for (int n = 0; n < 4; ++n)
                QCOMPARE(
                    readFile(shareDir(QStringLiteral("%1/f%2").arg(QLatin1String(sub)).arg(n))),
                    data);
    }

    // Runs last: restarts the test server.
    void serverGoneAndBack()
    {
        // Rooted at the share itself: a restarted server starts with an empty share.
        auto c = create(shareURL());
        QVERIFY(c);
        RecordingDelegate d;
        c->setDelegate(&d);
        QVERIFY(c->contentsOfDirectoryAtPath({}).ok());

        const QString script = qEnvironmentVariable("PV_SOURCE_DIR") + "/tests/servers/samba.sh";
        const QString dir = qEnvironmentVariable("PV_BINARY_DIR") + "/servers";
        QCOMPARE(QProcess::execute("bash", {script, "stop", dir}), 0);
        // The connection the controller holds is gone: the next operation says
        // so, whichever step notices it.
        d.clear();
        QVERIFY(!c->uploadFileFromData("x", "x.txt"));
        QCOMPARE(d.events, Events({"start", "fail"}));
        QCOMPARE(d.lastErrorText(), QStringLiteral("\"x.txt\" is not reachable"));
        QCOMPARE(d.errors.last().firstUserInfoKey(),
                 QString::fromLatin1(SMBTransferController::kSMBErrorKey));

        QCOMPARE(QProcess::execute("bash", {script, "start", dir}), 0);
        m_env = pvtest::serverEnv("samba");
        QVERIFY2(m_env.contains("SMB_PORT"), "server did not come back");
        if (m_env.value("SMB_PORT").toInt() != c->baseURL().port())
            QSKIP("the server came back on another port");
        // The same controller reconnects.
        QVERIFY(c->uploadFileFromData("x", "x.txt"));
        QCOMPARE(readFile(m_env.value("SMB_SHARE_DIR") + "/x.txt"), QByteArray("x"));
    }
};

QTEST_GUILESS_MAIN(TestSMBTransferController)
#include "test_smbtransfercontroller.moc"
