// SMBTransferController and deliveries against the private Samba server of
// tests/servers/samba.sh (ctest fixture "samba"; connection details in
// $PV_BINARY_DIR/servers/samba.env).

#include "common/listener.h"
#include "common/serverenv.h"
#include "controllerchecks.h"
#include "transfer/smbtransfercontroller.h"
#include "transfer/urlparameters.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace pv;
using namespace deliverytest;

class TestSMBTransferController : public QObject {
    Q_OBJECT

    QMap<QString, QString> m_env;
    controllercheck::Server m_s{
        [this](const QString &f) { return create(shareURL(f.isEmpty() ? f : '/' + f)); }};

    QUrl shareURL(const QString &path = {}, int port = 0) const
    {
        return urlWithScheme("smb", m_env.value("SMB_USER"), m_env.value("SMB_PASSWORD"),
                             m_env.value("SMB_HOST"), port ? port : m_env.value("SMB_PORT").toInt(),
                             '/' + m_env.value("SMB_SHARE") + path);
    }
    static std::unique_ptr<SMBTransferController> create(const QUrl &url)
    {
        return FileTransferController::create<SMBTransferController>(url);
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = pvtest::serverEnv("samba");
        QVERIFY2(m_env.contains("SMB_PORT"), "no test server: run through ctest, which starts "
                                             "tests/servers/samba.sh");
        m_s.topDir = m_env.value("SMB_SHARE_DIR");
    }

    void urlRulesWithoutServer()
    {
        // A share is required.
        for (const char *url : {"smb://host/", "smb://host", "smb:///share", "file:///share"})
            QVERIFY2(!create(QUrl(url)), url);

        // Names reach the server percent-encoded, the URL's escapes undone
        // exactly once; credentials never go into the URL.
        const char *const rows[][5] = {
            {"smb://us%40er:p%3Aw%2Fd@host:4450/share/sub/dir", "share", "sub/dir",
             "a b/50%#?;\u00e4.txt",
             "smb://host:4450/share/sub/dir/a%20b/50%25%23%3F%3B%C3%A4.txt"},
            {"smb://h/a%2520b/c%20d", "a%20b", "c d", "", "smb://h/a%2520b/c%20d"},
            {"smb://h/s", "s", "", "", "smb://h/s/"}};
        for (const auto &[url, share, sub, path, expected] : rows) {
            auto c = create(QUrl(url));
            QCOMPARE(c ? c->sharePoint() + '|' + c->subPath() : QString(),
                     share + ('|' + QString(sub)));
            QCOMPARE(c->smbURLForRemotePath(path), QByteArray(expected));
        }
    }

    void checks_data() { controllercheck::addRows(); }
    void checks() { controllercheck::run(m_s.rig()); }

    // Dates of files and folders are set and listed; setting the creation date
    // leaves the DOS attributes as they were (archive only), as another client
    // sees them. Set from the upload's success message, as a delivery does,
    // with no look-up of the file (each request is one write of this process).
    void itemDates()
    {
        const controllercheck::Rig r = m_s.rig();
        FileTransferController *c = r.c;
        const QDateTime created = QDateTime::fromSecsSinceEpoch(946684800);   // 2000-01-01
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(1262304000); // 2010-01-01
        r.d.onSuccess = [&](FileTransferController *) {
            QVERIFY(c->setItemDates(c->storedPath(), created, modified));
        };
        QVERIFY(c->createDirectoryAtPath("sub dir"));
        c->setReplacesExistingItems(false);
        auto writes = [] {
            const QByteArray io = readFile("/proc/self/io");
            return io.mid(io.indexOf("syscw: ") + 7).split('\n').first().toLongLong();
        };
        const qint64 before = writes();
        QVERIFY(c->uploadFileFromData("one", "one.txt"));
        QCOMPARE(writes() - before, 20);
        r.d.onSuccess = [](FileTransferController *) {};
        QVERIFY(c->setItemDates("sub dir", QDateTime(), modified));
        const auto listing = c->contentsOfDirectoryAtPath({});
        QVERIFY(listing.ok());
        QCOMPARE(listing->value("one.txt").value(kNSFileModificationDate).toDateTime(), modified);
        QCOMPARE(listing->value("one.txt").value(kNSFileCreationDate).toDateTime(), created);
        QCOMPARE(listing->value("sub dir").value(kNSFileModificationDate).toDateTime(), modified);

        QProcess smbclient;
        smbclient.start("smbclient", {"-p", m_env.value("SMB_PORT"), "-U",
                                      m_env.value("SMB_USER") + '%' + m_env.value("SMB_PASSWORD"),
                                      "//127.0.0.1/" + m_env.value("SMB_SHARE"), "-c",
                                      "allinfo \"" + m_s.folder + "/one.txt\""});
        QVERIFY(smbclient.waitForFinished(30000));
        const QString info = QString::fromUtf8(smbclient.readAllStandardOutput());
        QVERIFY2(info.contains("attributes: A (20)"), qPrintable(info));
    }

    // Failures before any folder is reached: the share's own reason, never the
    // password (a wrong one: the black-box deliveries).
    void unreachableShares()
    {
        QUrl noShare = shareURL();
        noShare.setPath("/nosuchshare");
        const std::pair<QUrl, QString> cases[] = {
            {shareURL({}, pvtest::Listener().port()), "Connection refused"},
            {noShare, "has no share"}};
        for (const auto &[url, reason] : cases) {
            auto c = create(url);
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
        }
    }

    void twoControllersAtOnce()
    {
        const controllercheck::Rig r = m_s.rig();
        QVERIFY(r.c->createDirectoryAtPath("one") && r.c->createDirectoryAtPath("two"));
        const QByteArray data = pattern(5 * FileTransferController::kChunkSize + 7);
        bool ok[2] = {false, false};
        auto work = [&](int i) {
            auto c = m_s.make(m_s.folder + (i ? "/two" : "/one"));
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
                QCOMPARE(readFile(m_s.dir(QStringLiteral("%1/f%2").arg(sub).arg(n))), data);

        controllercheck::oneLogOnForABurst([&] { return m_s.make(m_s.folder); },
                                           m_env.value("SMB_PORT").toInt());

        // The folder found by one of them vanishes: the next upload fails rather
        // than trusting it, and the controller after that is told the folder is gone.
        auto c = m_s.make(m_s.folder);
        QVERIFY(c->checkFolderAtPath("/"));
        c.reset();
        QVERIFY(QDir(m_s.dir()).removeRecursively());
        for (int n = 0; n < 2; ++n) {
            c = m_s.make(m_s.folder);
            QVERIFY(n == 0 ? !c->uploadFileFromData("c", "c") : !c->checkFolderAtPath("/"));
        }
    }

    // A tree delivered into year/month/date folders, with the URL the dispatch
    // builds (user, password and "<share>/<folder>" escaped, "/" included):
    // dates of files and folders, not of the destination and its date folders.
    void deliveries()
    {
        m_s.rig();
        auto esc = [](const QString &t) { return QString(QUrl::toPercentEncoding(t)); };
        // One arg() call: escaped text holds "%" signs later calls would take for markers.
        const QString url = QStringLiteral("smb://%1:%2@%3:%4/%5")
                                .arg(esc(m_env.value("SMB_USER")), esc(m_env.value("SMB_PASSWORD")),
                                     m_env.value("SMB_HOST"), m_env.value("SMB_PORT"),
                                     esc(m_env.value("SMB_SHARE") + '/' + m_s.folder));
        const QDateTime old(QDate(2018, 7, 1), QTime(8, 30, 0), Qt::UTC);
        const QString top = m_s.local.filePath("Job 50% ä");
        QVERIFY(QDir().mkpath(top + "/inner/deeper"));
        writeFile(top + "/readme.txt", "read me");
        writeFile(top + "/inner/data.bin", QByteArray(600000, 'd'));
        const QVariantMap dest{{"yearFolderBtn", 1}, {"monthFolderBtn", 1}, {"dateFolderBtn", 1}};
        const TestReceiver r = deliver(parameters(top, url, dest, old));
        QCOMPARE(r.events.last(), QStringLiteral("success"));
        QCOMPARE(r.dateFolderPath.count('/'), 2);
        const QString out = m_s.dir(r.dateFolderPath + "/Job 50% ä");
        QCOMPARE(readFile(out + "/inner/data.bin"), QByteArray(600000, 'd'));
        for (const char *rel : {"", "/inner", "/inner/deeper", "/readme.txt", "/inner/data.bin"})
            QCOMPARE(mtime(out + rel), old);
        QVERIFY(mtime(m_s.dir()) != old && mtime(m_s.dir(r.dateFolderPath)) != old);
    }

    // Runs last: restarts the test server.
    void serverGoneAndBack()
    {
        // Rooted at the share itself: a restarted server starts with an empty share.
        auto c = create(shareURL());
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
