// SMBTransferController against the private Samba server of tests/servers/samba.sh
// (ctest fixture "samba"; connection details in $PV_BINARY_DIR/servers/samba.env).

#include "transfer/recordingdelegate.h"
#include "transfer/smbtransfercontroller.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace pv;

namespace {

QByteArray randomBytes(qsizetype n)
{
    QByteArray data(n, Qt::Uninitialized);
    QRandomGenerator gen(static_cast<quint32>(n));
    for (qsizetype i = 0; i < n; ++i)
        data[i] = char(gen.bounded(256));
    return data;
}

bool writeLocal(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readLocal(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A TCP port on 127.0.0.1 nobody listens on: bound, then released.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace

class TestSMBTransferController : public QObject {
    Q_OBJECT

private:
    QMap<QString, QString> m_env;
    QTemporaryDir m_local;
    int m_folderCount = 0;

    QUrl shareURL(const QString &path = QString(), const QString &password = QString(),
                  int port = 0) const
    {
        QUrl url;
        url.setScheme(QStringLiteral("smb"));
        url.setHost(m_env.value(QStringLiteral("SMB_HOST")));
        url.setPort(port ? port : m_env.value(QStringLiteral("SMB_PORT")).toInt());
        url.setUserName(m_env.value(QStringLiteral("SMB_USER")));
        url.setPassword(password.isNull() ? m_env.value(QStringLiteral("SMB_PASSWORD")) : password);
        url.setPath(QLatin1Char('/') + m_env.value(QStringLiteral("SMB_SHARE")) + path);
        return url;
    }
    bool readEnv()
    {
        QFile f(qEnvironmentVariable("PV_BINARY_DIR") + "/servers/samba.env");
        if (!f.open(QIODevice::ReadOnly))
            return false;
        m_env.clear();
        for (const QByteArray &line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                m_env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return m_env.contains(QStringLiteral("SMB_PORT"));
    }
    QString shareDir() const { return m_env.value(QStringLiteral("SMB_SHARE_DIR")); }

    // A fresh folder on the share for one test, and a controller rooted there.
    std::unique_ptr<SMBTransferController> freshFolder(QString *name)
    {
        // Text that looks like an escape and non-ASCII keep their exact spelling.
        *name = QStringLiteral("t%1-%2 50%25 ä").arg(::getpid()).arg(++m_folderCount);
        auto root = FileTransferController::create<SMBTransferController>(shareURL());
        if (!root || !root->createDirectoryAtPath(*name))
            return nullptr;
        return FileTransferController::create<SMBTransferController>(
            shareURL(QLatin1Char('/') + *name));
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString envFile = qEnvironmentVariable("PV_BINARY_DIR") + "/servers/samba.env";
        QFile f(envFile);
        if (!f.open(QIODevice::ReadOnly))
            QFAIL(
                qPrintable("no test server: " + envFile +
                           " is missing (run through ctest, which starts tests/servers/samba.sh)"));
        for (const QByteArray &line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                m_env.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        QVERIFY(m_env.contains(QStringLiteral("SMB_PORT")));
        QVERIFY(m_local.isValid());
    }

    void urlRulesWithoutServer()
    {
        QVERIFY(!FileTransferController::create<SMBTransferController>(QUrl("smb://host/")));
        QVERIFY(!FileTransferController::create<SMBTransferController>(QUrl("smb://host")));
        QVERIFY(!FileTransferController::create<SMBTransferController>(QUrl("smb:///share")));
        QVERIFY(!FileTransferController::create<SMBTransferController>(QUrl("file:///share")));
        auto factory = FileTransferController::fileTransferControllerWithURL(QUrl("smb://h/s"));
        QVERIFY(dynamic_cast<SMBTransferController *>(factory.get()));
        QVERIFY(!FileTransferController::fileTransferControllerWithURL(QUrl("smb://h/")));

        auto c = FileTransferController::create<SMBTransferController>(
            QUrl("smb://us%40er:p%3Aw%2Fd@host:4450/share/sub/dir"));
        QVERIFY(c);
        QCOMPARE(c->sharePoint(), QStringLiteral("share"));
        QCOMPARE(c->subPath(), QStringLiteral("sub/dir"));
        // Names reach the server percent-encoded; credentials never go into the URL.
        QCOMPARE(c->smbURLForRemotePath(QStringLiteral("a b/50%#?;ä.txt")),
                 QByteArray("smb://host:4450/share/sub/dir/a%20b/50%25%23%3F%3B%C3%A4.txt"));
        // The URL's escapes are undone exactly once.
        auto escaped =
            FileTransferController::create<SMBTransferController>(QUrl("smb://h/a%2520b/c%20d"));
        QCOMPARE(escaped->sharePoint(), QStringLiteral("a%20b"));
        QCOMPARE(escaped->subPath(), QStringLiteral("c d"));
        QCOMPARE(escaped->smbURLForRemotePath(QString()), QByteArray("smb://h/a%2520b/c%20d"));
        auto root = FileTransferController::create<SMBTransferController>(QUrl("smb://h/s"));
        QCOMPARE(root->sharePoint(), QStringLiteral("s"));
        QCOMPARE(root->subPath(), QString());
        QCOMPARE(root->smbURLForRemotePath(QString()), QByteArray("smb://h/s/"));
    }

    void uploadDownloadAndReplace()
    {
        QString folder;
        auto c = freshFolder(&folder);
        QVERIFY(c);
        RecordingDelegate d;
        c->setDelegate(&d);

        // Many chunks (the streams gather them into growing batches), not a
        // multiple of the chunk size.
        const QByteArray big = randomBytes(40 * FileTransferController::kChunkSize + 12345);
        const QString local = m_local.filePath(QStringLiteral("big.bin"));
        QVERIFY(writeLocal(local, big));
        const QString name = QStringLiteral("a b 50%#;ä.bin");
        QVERIFY(c->uploadFileFromPath(local, name));
        QCOMPARE(d.events, QStringList({"start", "progress", "success"}));
        QVERIFY(d.progressCount >= 40);
        QCOMPARE(d.lastProgress, 1.0f);
        QCOMPARE(readLocal(shareDir() + '/' + folder + '/' + name), big);

        // Download: size announced, content equal.
        d.clear();
        const auto back = c->downloadFileFromPathToData(name);
        QVERIFY(back.has_value());
        QCOMPARE(QCryptographicHash::hash(*back, QCryptographicHash::Md5),
                 QCryptographicHash::hash(big, QCryptographicHash::Md5));
        QCOMPARE(d.events, QStringList({"start", "progress", "success"}));

        // A second upload replaces the file, also with shorter content, and no
        // temporary file stays behind.
        d.clear();
        QVERIFY(c->uploadFileFromData(QByteArray("short"), name));
        QCOMPARE(readLocal(shareDir() + '/' + folder + '/' + name), QByteArray("short"));
        QCOMPARE(QDir(shareDir() + '/' + folder).entryList(QDir::Files | QDir::Hidden),
                 QStringList({name}));

        // Empty file.
        QVERIFY(c->uploadFileFromData(QByteArray(""), QStringLiteral("empty")));
        QVERIFY(QFileInfo::exists(shareDir() + '/' + folder + "/empty"));
        QCOMPARE(QFileInfo(shareDir() + '/' + folder + "/empty").size(), 0);
    }

    void folderTreeListingAndDates()
    {
        QString folder;
        auto c = freshFolder(&folder);
        QVERIFY(c);
        RecordingDelegate d;
        c->setDelegate(&d);

        // A folder delivery: parents before contents.
        QVERIFY(c->createDirectoryAtPath(QStringLiteral("tree")));
        QVERIFY(c->createDirectoryAtPath(QStringLiteral("tree/sub dir")));
        QVERIFY(c->uploadFileFromData(QByteArray("one"), QStringLiteral("tree/one.txt")));
        QVERIFY(c->uploadFileFromData(QByteArray("two!"), QStringLiteral("tree/sub dir/two.txt")));
        QVERIFY(c->uploadFileFromData(QByteArray("h"), QStringLiteral("tree/.hidden")));
        QCOMPARE(readLocal(shareDir() + '/' + folder + "/tree/sub dir/two.txt"),
                 QByteArray("two!"));

        const QDateTime created = QDateTime::fromSecsSinceEpoch(946684800);   // 2000-01-01
        const QDateTime modified = QDateTime::fromSecsSinceEpoch(1262304000); // 2010-01-01
        QVERIFY(c->setItemDates(QStringLiteral("tree/one.txt"), created, modified));
        QVERIFY(c->setItemDates(QStringLiteral("tree/sub dir"), QDateTime(), modified));

        d.clear();
        const auto listing = c->contentsOfDirectoryAtPath(QStringLiteral("tree"));
        QVERIFY(listing.has_value());
        QCOMPARE(d.events, QStringList({"start", "success"}));
        QCOMPARE(listing->keys(), QStringList({".hidden", "one.txt", "sub dir"}));
        const RemoteItemAttributes one = listing->value(QStringLiteral("one.txt"));
        QCOMPARE(one.value(kNSFileType).toString(), QString::fromLatin1(kNSFileTypeRegular));
        QCOMPARE(one.value(kNSFileSize).toLongLong(), 3);
        QCOMPARE(one.value(kNSFileModificationDate).toDateTime(), modified);
        QCOMPARE(one.value(kNSFileCreationDate).toDateTime(), created);
        const RemoteItemAttributes sub = listing->value(QStringLiteral("sub dir"));
        QCOMPARE(sub.value(kNSFileType).toString(), QString::fromLatin1(kNSFileTypeDirectory));
        QCOMPARE(sub.value(kNSFileModificationDate).toDateTime(), modified);
        QVERIFY(sub.value(kNSFileCreationDate).toDateTime().isValid());

        // The dates are the server's, not just what the listing says.
        QCOMPARE(QFileInfo(shareDir() + '/' + folder + "/tree/one.txt").lastModified(), modified);
        // Setting the creation date left the DOS attributes as they were (archive
        // only), as another client sees them.
        const QString auth = m_local.filePath(QStringLiteral("auth"));
        QVERIFY(writeLocal(auth, QStringLiteral("username = %1\npassword = %2\n")
                                     .arg(m_env.value("SMB_USER"), m_env.value("SMB_PASSWORD"))
                                     .toUtf8()));
        QProcess smbclient;
        smbclient.start(QStringLiteral("smbclient"),
                        {"-p", m_env.value("SMB_PORT"), "-A", auth,
                         "//127.0.0.1/" + m_env.value("SMB_SHARE"), "-c",
                         "allinfo \"" + folder + "/tree/one.txt\""});
        QVERIFY(smbclient.waitForFinished(30000));
        const QString info = QString::fromUtf8(smbclient.readAllStandardOutput());
        QVERIFY2(info.contains(QLatin1String("attributes: A (20)")), qPrintable(info));

        // An empty folder lists as empty, a file is not a folder.
        QVERIFY(c->createDirectoryAtPath(QStringLiteral("empty")));
        QCOMPARE(c->contentsOfDirectoryAtPath(QStringLiteral("empty"))->size(), 0);
        d.clear();
        QVERIFY(!c->contentsOfDirectoryAtPath(QStringLiteral("tree/one.txt")).has_value());
        QCOMPARE(d.events, QStringList({"start", "fail"}));
        QCOMPARE(d.errors.last().code, qint64(ENOTDIR));
    }

    void missingParentAndExistingFolder()
    {
        QString folder;
        auto c = freshFolder(&folder);
        QVERIFY(c);
        RecordingDelegate d;
        c->setDelegate(&d);

        QVERIFY(!c->createDirectoryAtPath(QStringLiteral("nope/sub")));
        QCOMPARE(d.events, QStringList({"start", "fail"}));
        QCOMPARE(d.errors.last().domain, QString::fromLatin1(kPOSIXErrorDomain));
        QCOMPARE(d.errors.last().code, qint64(ENOENT));
        QCOMPARE(d.lastErrorText(), QStringLiteral("No such file or directory"));
        QVERIFY(d.errors.last().userInfoValue(kNSFilePathKey).toString().endsWith("/nope/sub"));

        d.clear();
        QVERIFY(!c->uploadFileFromData(QByteArray("x"), QStringLiteral("nope/file.txt")));
        QCOMPARE(d.events, QStringList({"start", "fail"}));
        QCOMPARE(d.errors.last().code, qint64(ENOENT));

        d.clear();
        QVERIFY(c->createDirectoryAtPath(QStringLiteral("dir")));
        QVERIFY(!c->createDirectoryAtPath(QStringLiteral("dir")));
        QCOMPARE(d.errors.last().code, qint64(EEXIST));

        // The controller goes on working after failures.
        QVERIFY(c->uploadFileFromData(QByteArray("x"), QStringLiteral("dir/file.txt")));
        QCOMPARE(QDir(shareDir() + '/' + folder)
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"dir"}));
    }

    void deleteMoveAndCopy()
    {
        QString folder;
        auto c = freshFolder(&folder);
        QVERIFY(c);
        RecordingDelegate d;
        c->setDelegate(&d);
        const QString base = shareDir() + '/' + folder;

        QVERIFY(c->createDirectoryAtPath(QStringLiteral("tree")));
        QVERIFY(c->createDirectoryAtPath(QStringLiteral("tree/deep")));
        QVERIFY(c->uploadFileFromData(QByteArray("a"), QStringLiteral("tree/deep/a.txt")));
        QVERIFY(c->uploadFileFromData(QByteArray("b"), QStringLiteral("b.txt")));
        QVERIFY(c->uploadFileFromData(QByteArray("c"), QStringLiteral("c.txt")));

        // Copy a folder tree, then a file over an existing one.
        QVERIFY(c->copyPath(QStringLiteral("tree"), QStringLiteral("copy")));
        QCOMPARE(readLocal(base + "/copy/deep/a.txt"), QByteArray("a"));
        QVERIFY(c->copyPath(QStringLiteral("b.txt"), QStringLiteral("c.txt")));
        QCOMPARE(readLocal(base + "/c.txt"), QByteArray("b"));

        // Move replaces whatever is at the target, a folder included.
        QVERIFY(c->movePath(QStringLiteral("c.txt"), QStringLiteral("copy")));
        QCOMPARE(readLocal(base + "/copy"), QByteArray("b"));
        QVERIFY(!QFileInfo::exists(base + "/c.txt"));

        // A missing source fails and leaves the target alone.
        d.clear();
        QVERIFY(!c->movePath(QStringLiteral("missing"), QStringLiteral("b.txt")));
        QCOMPARE(d.events, QStringList({"start", "fail"}));
        QCOMPARE(d.errors.last().code, qint64(ENOENT));
        QCOMPARE(readLocal(base + "/b.txt"), QByteArray("b"));
        // Moving or copying an item onto itself keeps it.
        QVERIFY(c->movePath(QStringLiteral("b.txt"), QStringLiteral("b.txt")));
        QVERIFY(c->copyPath(QStringLiteral("b.txt"), QStringLiteral("b.txt")));
        QCOMPARE(readLocal(base + "/b.txt"), QByteArray("b"));

        // Deleting: a file, a whole tree, and nothing at all all succeed.
        d.clear();
        QVERIFY(c->deleteFileAtPath(QStringLiteral("b.txt")));
        QVERIFY(c->deleteDirectoryRecursivelyAtPath(QStringLiteral("tree")));
        QVERIFY(c->deleteFileAtPath(QStringLiteral("not there")));
        QVERIFY(c->deleteDirectoryRecursivelyAtPath(QStringLiteral("not there either")));
        QCOMPARE(d.events, QStringList({"start", "success", "start", "success", "start", "success",
                                        "start", "success"}));
        QCOMPARE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({"copy"}));
    }

    void unreachableShares_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("share");
        QTest::addColumn<QString>("reason");
        QTest::newRow("wrong password") << "wrong" << 0 << ""
                                        << "wrong user name or password";
        QTest::newRow("closed port") << QString() << closedPort() << ""
                                     << "Connection refused";
        QTest::newRow("no such share") << QString() << 0 << "nosuchshare"
                                       << "has no share";
    }

    void unreachableShares()
    {
        QFETCH(QString, password);
        QFETCH(int, port);
        QFETCH(QString, share);
        QFETCH(QString, reason);
        QUrl url = shareURL(QString(), password, port);
        if (!share.isEmpty())
            url.setPath(QLatin1Char('/') + share);
        auto c = FileTransferController::create<SMBTransferController>(url);
        QVERIFY(c);
        RecordingDelegate d;
        c->setDelegate(&d);

        QVERIFY(!c->contentsOfDirectoryAtPath(QStringLiteral("/")).has_value());
        QCOMPARE(d.events, QStringList({"start", "fail"}));
        const TransferError &e = d.errors.last();
        QCOMPARE(e.domain, QStringLiteral("FileTransferController"));
        QCOMPARE(e.code, qint64(-1));
        QCOMPARE(e.description, QStringLiteral("\"/\" is not reachable"));
        QCOMPARE(e.firstUserInfoKey(), QString::fromLatin1(SMBTransferController::kSMBErrorKey));
        const QString why = e.userInfoValue(e.firstUserInfoKey()).toString();
        QVERIFY2(why.contains(reason), qPrintable(why));
        QVERIFY2(!why.contains(m_env.value("SMB_PASSWORD")), "password in the failure text");

        d.clear();
        QVERIFY(!c->movePath(QStringLiteral("a"), QStringLiteral("b")));
        QCOMPARE(d.lastErrorText(), QStringLiteral("\"a\" or \"b\" are not reachable"));
        d.clear();
        QVERIFY(!c->uploadFileFromData(QByteArray("x"), QStringLiteral("x.txt")));
        QCOMPARE(d.events, QStringList({"start", "fail"}));
        QCOMPARE(d.lastErrorText(), QStringLiteral("\"x.txt\" is not reachable"));
    }

    void abortLeavesNoPartialFile()
    {
        QString folder;
        auto c = freshFolder(&folder);
        QVERIFY(c);
        RecordingDelegate d;
        c->setDelegate(&d);
        QVERIFY(c->uploadFileFromData(QByteArray("old"), QStringLiteral("f.bin")));

        d.clear();
        d.abortWhen = [](FileTransferController *ctl) { return ctl->transferProgress() > 0.3f; };
        const QByteArray big = randomBytes(8 * FileTransferController::kChunkSize);
        QVERIFY(!c->uploadFileFromData(big, QStringLiteral("f.bin")));
        QCOMPARE(d.events, QStringList({"start", "progress"}));
        // The old file is untouched and no temporary file stays behind.
        QCOMPARE(readLocal(shareDir() + '/' + folder + "/f.bin"), QByteArray("old"));
        QCOMPARE(QDir(shareDir() + '/' + folder).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"f.bin"}));
    }

    void twoControllersAtOnce()
    {
        QString folder;
        auto root = freshFolder(&folder);
        QVERIFY(root);
        QVERIFY(root->createDirectoryAtPath(QStringLiteral("one")));
        QVERIFY(root->createDirectoryAtPath(QStringLiteral("two")));
        const QByteArray data = randomBytes(5 * FileTransferController::kChunkSize + 7);

        bool ok[2] = {false, false};
        auto work = [&](int i) {
            auto c = FileTransferController::create<SMBTransferController>(
                shareURL(QLatin1Char('/') + folder + (i ? "/two" : "/one")));
            RecordingDelegate d;
            c->setDelegate(&d);
            bool good = true;
            for (int n = 0; n < 4 && good; ++n) {
                good = c->uploadFileFromData(data, QStringLiteral("f%1").arg(n)) &&
                       c->contentsOfDirectoryAtPath(QString()).has_value();
            }
            ok[i] = good && !d.events.contains(QStringLiteral("fail"));
        };
        std::thread a(work, 0);
        std::thread b(work, 1);
        a.join();
        b.join();
        QVERIFY(ok[0]);
        QVERIFY(ok[1]);
        for (const char *sub : {"one", "two"}) {
            for (int n = 0; n < 4; ++n)
                QCOMPARE(readLocal(QStringLiteral("%1/%2/%3/f%4")
                                       .arg(shareDir(), folder, QLatin1String(sub))
                                       .arg(n)),
                         data);
        }
    }

    // Runs last: restarts the test server.
    void serverGoneAndBack()
    {
        // Rooted at the share itself: a restarted server starts with an empty share.
        auto c = FileTransferController::create<SMBTransferController>(shareURL());
        QVERIFY(c);
        RecordingDelegate d;
        c->setDelegate(&d);
        QVERIFY(c->contentsOfDirectoryAtPath(QString()).has_value());

        const QString script = qEnvironmentVariable("PV_SOURCE_DIR") + "/tests/servers/samba.sh";
        const QString dir = qEnvironmentVariable("PV_BINARY_DIR") + "/servers";
        QCOMPARE(QProcess::execute(QStringLiteral("bash"), {script, "stop", dir}), 0);
        // The connection the controller holds is gone: the next operation says
        // so, whichever step notices it.
        d.clear();
        QVERIFY(!c->uploadFileFromData(QByteArray("x"), QStringLiteral("x.txt")));
        QCOMPARE(d.events, QStringList({"start", "fail"}));
        QCOMPARE(d.lastErrorText(), QStringLiteral("\"x.txt\" is not reachable"));
        QCOMPARE(d.errors.last().firstUserInfoKey(),
                 QString::fromLatin1(SMBTransferController::kSMBErrorKey));

        QCOMPARE(QProcess::execute(QStringLiteral("bash"), {script, "start", dir}), 0);
        QVERIFY2(readEnv(), "server did not come back");
        if (m_env.value(QStringLiteral("SMB_PORT")).toInt() != c->baseURL().port())
            QSKIP("the server came back on another port");
        // The same controller reconnects.
        QVERIFY(c->uploadFileFromData(QByteArray("x"), QStringLiteral("x.txt")));
        QCOMPARE(readLocal(shareDir() + "/x.txt"), QByteArray("x"));
    }
};

QTEST_GUILESS_MAIN(TestSMBTransferController)
#include "test_smbtransfercontroller.moc"
