// FTPTransferController, FTPSTransferController and deliveries against the
// private vsftpd and pure-ftpd of tests/servers/ftp.sh (ctest fixture "ftp";
// connection details in $PV_BINARY_DIR/servers/ftp.env), and the listing parser.

#include "common/listener.h"
#include "common/serverenv.h"
#include "controllerchecks.h"
#include "core/dates.h"
#include "core/fileops.h"
#include "transfer/ftperrors.h"
#include "transfer/ftplisting.h"
#include "transfer/ftptransfercontroller.h"

#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace pv;
using namespace deliverytest;

class TestFTPTransferController : public QObject {
    Q_OBJECT

    QMap<QString, QString> m_env;
    QTemporaryDir m_local;
    int m_folderCount = 0;
    QString m_folder;
    std::unique_ptr<FTPTransferController> m_c;
    RecordingDelegate m_d;

    // The destination URL as the upload dispatch writes it: escaped
    // credentials, the absolute path after "%2F".
    QString url(const QString &scheme, const QString &path, int port = 0,
                const QString &password = {}) const
    {
        // Concatenated: escaped text holds "%2" and the like, which arg() would fill.
        const QString pw = password.isNull() ? m_env.value("FTP_PASSWORD") : password;
        return scheme + "://" + QUrl::toPercentEncoding(m_env.value("FTP_USER")) + ':' +
               QUrl::toPercentEncoding(pw) +
               "@127.0.0.1:" + QString::number(port ? port : m_env.value("FTP_PORT").toInt()) +
               '/' + QUrl::toPercentEncoding('/' + path);
    }
    QString root(const QString &rel = {}) const
    {
        return m_env.value("FTP_ROOT") + (rel.isEmpty() ? "" : '/' + rel);
    }
    // A fresh folder on the server for one test, and m_c rooted there.
    controllercheck::Rig rig()
    {
        m_folder = QStringLiteral("t%1-%2 50%25 \u00e4").arg(::getpid()).arg(++m_folderCount);
        auto top = FileTransferController::fileTransferControllerWithURL(QUrl(url("ftp", "")));
        const Result made = top ? top->createDirectoryAtPath(m_folder) : Result::abandoned();
        if (!made)
            qFatal("cannot make a folder on the server: %s",
                   qPrintable(made.error().reasonText() + ' ' +
                              made.error()
                                  .userInfoValue(FTPTransferController::kLastServerMessageKey)
                                  .toStringList()
                                  .join('\n')));
        m_c = FileTransferController::create<FTPTransferController>(QUrl(url("ftp", m_folder)));
        m_d.clear();
        m_c->setDelegate(&m_d);
        return {m_c.get(), m_d, root(m_folder), m_local.path(), false};
    }
    QVariantMap destination(bool dated) const
    {
        QVariantMap dest{{"overwriteBtn", 0}};
        if (dated)
            for (const char *key : {"yearFolderBtn", "monthFolderBtn", "dateFolderBtn"})
                dest.insert(key, 1);
        return dest;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = pvtest::serverEnv("ftp");
        QVERIFY2(m_env.contains("FTP_PORT"),
                 "no test server: run through ctest, which starts tests/servers/ftp.sh");
        QVERIFY(m_local.isValid());
    }

    // Listing lines of vsftpd, pure-ftpd, proftpd and Windows servers.
    void listingParser()
    {
        const QDateTime now(QDate(2024, 3, 10), QTime(12, 0));
        const QByteArray listing =
            "total 12\r\n"
            "drwxr-xr-x    2 1000     1000         4096 Mar 09 10:32 vs dir\r\n"
            "-rw-r--r--    1 ftp      ftp      5368709120 Dec 24 08:15 big.iso\r\n"
            "-rw-r--r--    1 1000       1000             7 Jan  2  2021 pure old.txt\r\n"
            "-rw-r--r--   1 owner    group          12 Mar  9 23:59  lead space\r\n"
            "drwxr-xr-x   3 owner    4096 Feb 29 00:00 nogroup\r\n"
            "-rw-r--r--+  1 u g 5 2023-07-01 09:05 iso.txt\r\n"
            "lrwxrwxrwx    1 0        0               4 Mar 01 10:00 link -> big.iso\r\n"
            "crw-rw-rw-    1 0        0          1,   3 Mar 01 10:00 null\r\n"
            "drwxr-xr-x    2 0        0            4096 Mar 01 10:00 .\r\n"
            "-rw-r--r--    1 0        0               0 Mar 01 10:00 WARNING read me\r\n"
            "05-17-24  10:32AM       <DIR>          My  Folder\r\n"
            "12-31-1999  23:59               1234 dos file.txt\r\n"
            "05-17-24  01:05PM                 99 \xc3\xa4 WARNING.txt\r\n"
            "garbage that means nothing\r\n";
        const auto parsed = parseFTPDirectoryListing(listing, QStringConverter::Utf8, now);
        QVERIFY(parsed);
        QCOMPARE(parsed->keys(),
                 QStringList({" lead space", "My  Folder", "big.iso", "dos file.txt", "iso.txt",
                              "nogroup", "pure old.txt", "vs dir"}));
        struct Expect {
            const char *name;
            bool dir;
            qint64 size;
            QDateTime date;
        };
        for (const Expect &e :
             {Expect{"vs dir", true, 0, QDateTime(QDate(2024, 3, 9), QTime(10, 32))},
              // Without a year: the last twelve months.
              Expect{"big.iso", false, 5368709120, QDateTime(QDate(2023, 12, 24), QTime(8, 15))},
              Expect{"pure old.txt", false, 7, QDateTime(QDate(2021, 1, 2), QTime(0, 0))},
              Expect{" lead space", false, 12, QDateTime(QDate(2024, 3, 9), QTime(23, 59))},
              Expect{"nogroup", true, 0, QDateTime(QDate(2024, 2, 29), QTime(0, 0))},
              Expect{"iso.txt", false, 5, QDateTime(QDate(2023, 7, 1), QTime(9, 5))},
              Expect{"My  Folder", true, 0, QDateTime(QDate(2024, 5, 17), QTime(10, 32))},
              Expect{"dos file.txt", false, 1234, QDateTime(QDate(1999, 12, 31), QTime(23, 59))}}) {
            const RemoteItemAttributes a = parsed->value(e.name);
            QCOMPARE(a.value(kNSFileType).toString(),
                     QString(e.dir ? kNSFileTypeDirectory : kNSFileTypeRegular));
            if (!e.dir)
                QCOMPARE(a.value(kNSFileSize).toLongLong(), e.size);
            QCOMPARE(a.value(kNSFileModificationDate).toDateTime(), e.date);
        }
        // Latin-1 servers; bytes that are not text in the encoding give nothing.
        const QByteArray latin1 = "-rw-r--r-- 1 a b 3 Mar 01 10:00 caf\xe9\r\n";
        QCOMPARE(parseFTPDirectoryListing(latin1, QStringConverter::Latin1, now)->keys(),
                 QStringList("caf\u00e9"));
        QVERIFY(!parseFTPDirectoryListing(latin1, QStringConverter::Utf8, now));
    }

    // The library's URL and the factory rows; no server needed.
    void urlRules()
    {
        auto c = FileTransferController::fileTransferControllerWithURL(
            QUrl("ftp://u%40x:p%3Aw%2F@host:2121/%2Fin%2Fbox"));
        QVERIFY(dynamic_cast<FTPTransferController *>(c.get()));
        auto *ftp = static_cast<FTPTransferController *>(c.get());
        // "%2F" makes the path absolute (an empty first component); names
        // are escaped once, in UTF-8; credentials stay out of the URL.
        QCOMPARE(ftp->libraryURLForRemotePath("a b/50%#?;\u00e4.txt", false),
                 QByteArray("ftp://host:2121//in/box/a%20b/50%25%23%3F%3B%C3%A4.txt"));
        QCOMPARE(ftp->libraryURLForRemotePath("/", true), QByteArray("ftp://host:2121//in/box/"));
        // Without "%2F" the path is relative to the log-on folder.
        auto relative = FileTransferController::create<FTPTransferController>(QUrl("ftp://h/up"));
        QCOMPARE(relative->libraryURLForRemotePath("x", false), QByteArray("ftp://h/up/x"));
        // Implicit TLS on 990, explicit elsewhere.
        auto implicit =
            FileTransferController::fileTransferControllerWithURL(QUrl("ftps://u:p@host:990/%2Fa"));
        QVERIFY(dynamic_cast<FTPSTransferController *>(implicit.get()));
        QCOMPARE(static_cast<FTPTransferController *>(implicit.get())
                     ->libraryURLForRemotePath("f", false),
                 QByteArray("ftps://host//a/f"));
        auto explicitTLS =
            FileTransferController::create<FTPSTransferController>(QUrl("ftps://u:p@host:21/a"));
        QCOMPARE(explicitTLS->libraryURLForRemotePath("f", false), QByteArray("ftp://host:21/a/f"));
        QVERIFY(!FileTransferController::fileTransferControllerWithURL(QUrl("ftp:///path")));
        // A name with a line break would smuggle a command in.
        auto s = FileTransferController::create<FTPTransferController>(QUrl("ftp://h/"));
        const Result bad = s->deleteFileAtPath("x\r\nDELE y");
        QVERIFY(!bad && bad.error().description.contains("line break"));
    }

    void uploadAndDownload() { controllercheck::uploadAndDownload(rig()); }
    void placementWithoutReplacing() { controllercheck::placementWithoutReplacing(rig()); }
    void abortLeavesNoPartialFile() { controllercheck::abortLeavesNoPartialFile(rig()); }

    // Listing, queries and the command operations, from the base folder.
    void listingAndCommands()
    {
        const controllercheck::Rig r = rig();
        QVERIFY(r.c->createDirectoryAtPath("a/b/c")); // missing parents too
        QVERIFY(r.c->createDirectoryAtPath("a/b"));   // existing: fine
        QVERIFY(r.c->uploadFileFromData("12345", "a/f #1.txt"));
        writeFile(r.at(".hidden"), "");
        r.d.clear();
        const auto listing = r.c->contentsOfDirectoryAtPath("a");
        QCOMPARE(r.d.events, Events({"start", "success"}));
        QCOMPARE(listing.value_or(RemoteListing()).keys(), QStringList({"b", "f #1.txt"}));
        QCOMPARE(listing->value("f #1.txt").value(kNSFileSize).toLongLong(), 5);
        QCOMPARE(listing->value("b").value(kNSFileType).toString(), QString(kNSFileTypeDirectory));

        r.d.clear();
        for (const char *there : {"a", "a/b/c", "a/f #1.txt", ".hidden"})
            QVERIFY2(r.c->itemExists(there).value_or(false), there);
        for (const char *missing : {"b", "a/x", "nope/x", "a/f #1.txt/x"})
            QVERIFY2(!r.c->itemExists(missing).value_or(true), missing);
        QVERIFY(r.c->checkFolderAtPath("/") && r.c->checkFolderAtPath("a/b"));
        QVERIFY(!r.c->checkFolderAtPath("a/f #1.txt") && !r.c->checkFolderAtPath("nope"));
        QCOMPARE(r.d.events, Events());

        QVERIFY(r.c->movePath("/a/f #1.txt", "/a/b/g.txt"));
        QCOMPARE(readFile(r.at("a/b/g.txt")), QByteArray("12345"));
        QVERIFY(r.c->deleteFileAtPath("/a/b/g.txt"));
        m_c->setKeepConnectionAlive(false); // each operation logs on: the next one too
        QVERIFY(r.c->deleteDirectoryAtPath("a/b/c"));
        const Result notEmpty = r.c->deleteDirectoryAtPath("a");
        QVERIFY(!notEmpty);
        QCOMPARE(notEmpty.error().domain, QString(kCurlErrorDomain));
        QCOMPARE(notEmpty.error().firstUserInfoKey(), QString(kFTPStatusCodeKey));
        QCOMPARE(notEmpty.error().userInfoValue(kFTPStatusCodeKey).toInt(), 550);
        // The conversation is kept, without the password.
        const QString said = notEmpty.error()
                                 .userInfoValue(FTPTransferController::kLastServerMessageKey)
                                 .toStringList()
                                 .join('\n');
        QVERIFY2(said.contains("> RMD a") && said.contains("PASS <password>"), qPrintable(said));
        QVERIFY(!said.contains(m_env.value("FTP_PASSWORD")));

        writeFile(r.at("a/b/.dot"), "x");
        QVERIFY(r.c->deleteDirectoryRecursivelyAtPath("a"));
        QVERIFY(r.c->deleteDirectoryRecursivelyAtPath("gone"));
        QCOMPARE(entries(r.root), QStringList({".hidden"}));
    }

    // Whole deliveries: date folders and numbering, a folder tree, names that
    // need escaping, over FTP, explicit and implicit FTPS and another server.
    void deliveries_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("rootKey");
        QTest::newRow("vsftpd") << "ftp"
                                << "FTP_PORT"
                                << "FTP_ROOT";
        QTest::newRow("explicit TLS") << "ftps"
                                      << "FTP_PORT"
                                      << "FTP_ROOT";
        QTest::newRow("implicit TLS") << "ftps"
                                      << "FTPS_IMPLICIT_PORT"
                                      << "FTP_ROOT";
        QTest::newRow("pure-ftpd") << "ftp"
                                   << "PURE_PORT"
                                   << "PURE_ROOT";
    }
    void deliveries()
    {
        QFETCH(QString, scheme);
        QFETCH(QString, port);
        QFETCH(QString, rootKey);
        const QString base = QStringLiteral("d%1-%2").arg(::getpid()).arg(++m_folderCount);
        const QString serverRoot = m_env.value(rootKey) + '/' + base;
        const QString dest = url(scheme, base, m_env.value(port).toInt());
        auto top = FileTransferController::fileTransferControllerWithURL(
            QUrl(url(scheme, "", m_env.value(port).toInt())));
        QVERIFY(top && top->createDirectoryAtPath(base));

        const QString name = QStringLiteral("Q3 50% #2 \u00e4\u00df.txt");
        writeFile(m_local.filePath(name), "odd name");
        QDir(m_local.path()).mkpath("Tree/sub");
        writeFile(m_local.filePath("Tree/a.txt"), "a");
        writeFile(m_local.filePath("Tree/sub/b.bin"), pattern(300000));
        const QDateTime date = QDateTime::currentDateTime();
        const QString dated = formatDate(date, "%Y") + '/' + formatDate(date, "%m-%Y") + '/' +
                              DeliveryTransfer::dateFolderName(QString(), date);

        for (int round = 0; round < 2; ++round) {
            for (const QString &item : {name, QStringLiteral("Tree")}) {
                const TestReceiver r =
                    deliver(parameters(m_local.filePath(item), dest, destination(true), date));
                QVERIFY2(r.events.contains("success"),
                         qPrintable(r.events.join(' ') + ' ' + r.failure().error + ' ' +
                                    r.failure().errorInfo));
                QCOMPARE(r.dateFolderPath, dated);
                if (round == 1)
                    QCOMPARE(r.finalName, item == name ? numberedName(name, 1) : "Tree_1");
            }
        }
        const QString at = serverRoot + '/' + dated;
        QCOMPARE(readFile(at + '/' + name), QByteArray("odd name"));
        QCOMPARE(readFile(at + '/' + numberedName(name, 1)), QByteArray("odd name"));
        QCOMPARE(readFile(at + "/Tree_1/sub/b.bin"), pattern(300000));
        QCOMPARE(entries(at), QStringList({name, numberedName(name, 1), "Tree", "Tree_1"}));
        QCOMPARE(entries(at + "/Tree"), QStringList({"a.txt", "sub"}));
    }

    // What the user reads when a delivery fails.
    void failures_data()
    {
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("detail");
        const int closed = pvtest::Listener().port();
        QTest::newRow("wrong password") << url("ftp", "", 0, "wrong") << "Unable to list directory"
                                        << "Access denied: 530: wrong user name or password";
        QTest::newRow("nobody listens")
            << url("ftp", "", closed) << "Unable to list directory"
            << QString("Failed to connect to 127.0.0.1 port %1").arg(closed);
        QTest::newRow("missing parent")
            << url("ftp", "no/such/folder") << "Unable to list directory"
            << "change to the given directory: no such folder, or no access";
        QTest::newRow("TLS refused")
            << url("ftps", "", m_env.value("PURE_PORT").toInt()) << "Unable to list directory"
            << "the server refused TLS (server 127.0.0.1)";
    }
    void failures()
    {
        QFETCH(QString, dest);
        QFETCH(QString, headline);
        QFETCH(QString, detail);
        writeFile(m_local.filePath("f.txt"), "x");
        const TestReceiver r =
            deliver(parameters(m_local.filePath("f.txt"), dest, destination(false), {}));
        QCOMPARE(r.failure().error, headline);
        QVERIFY2(r.failure().errorInfo.contains(detail), qPrintable(r.failure().errorInfo));
        QVERIFY(!r.failure().errorInfo.contains(m_env.value("FTP_PASSWORD")));
    }

    // A refused upload explains the status code; a refused folder creation
    // says so; a certificate is refused when verification is asked for.
    void refusals()
    {
        const QString base = QStringLiteral("r%1").arg(::getpid());
        auto top = FileTransferController::fileTransferControllerWithURL(QUrl(url("ftp", "")));
        QVERIFY(top->createDirectoryAtPath(base + "/ro"));
        QVERIFY(QFile::setPermissions(root(base + "/ro"), QFile::ReadOwner | QFile::ExeOwner |
                                                              QFile::ReadOther | QFile::ExeOther));
        writeFile(m_local.filePath("f.txt"), "x");
        QDir(m_local.path()).mkpath("Dir");
        TestReceiver r = deliver(parameters(m_local.filePath("f.txt"), url("ftp", base + "/ro"),
                                            destination(false), {}));
        QVERIFY2(r.failure().errorInfo.startsWith("FTP error: 553\n" + ftpErrorExplanation(553)),
                 qPrintable(r.failure().errorInfo));
        r = deliver(
            parameters(m_local.filePath("Dir"), url("ftp", base + "/ro"), destination(false), {}));
        QVERIFY2(r.failure().error.startsWith("Failed to MKD dir"), qPrintable(r.failure().error));
        QCOMPARE(r.failure().errorInfo, QString("Info: Could not create directory on remote "
                                                "server. Please check destination permissions."));

        QVariantMap dest = destination(false);
        dest.insert(FTPSTransferController::kQFVerifyCertificates, 1);
        r = deliver(parameters(m_local.filePath("f.txt"), url("ftps", base), dest, {}));
        QVERIFY2(r.failure().errorInfo.contains("certificate"), qPrintable(r.failure().errorInfo));
    }

    // Stop in the middle of an upload: nothing stays on the server.
    void cancelMidUpload()
    {
        const QString base = QStringLiteral("c%1").arg(::getpid());
        auto top = FileTransferController::fileTransferControllerWithURL(QUrl(url("ftp", "")));
        QVERIFY(top->createDirectoryAtPath(base));
        writeFile(m_local.filePath("big.bin"), pattern(128 << 20));
        TestReceiver r;
        DeliveryTransfer t(
            &r, parameters(m_local.filePath("big.bin"), url("ftp", base), destination(false), {}));
        // Stopped once the server holds part of it.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            for (const QFileInfo &f : QDir(root(base)).entryInfoList(QDir::Files | QDir::Hidden))
                if (f.size() > (1 << 20) && !r.events.contains("cancel"))
                    t.cancel();
        });
        poll.start(2);
        run(t);
        QVERIFY(r.events.contains("cancel") && !r.events.contains("success"));
        QTRY_COMPARE(entries(root(base)), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestFTPTransferController)
#include "test_ftptransfercontroller.moc"
