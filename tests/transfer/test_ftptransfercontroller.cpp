// FTPTransferController, FTPSTransferController and deliveries against the
// private vsftpd and pure-ftpd of tests/servers/ftp.sh (ctest fixture "ftp";
// connection details in $PV_BINARY_DIR/servers/ftp.env), and the listing parser.

#include "common/listener.h"
#include "common/serverenv.h"
#include "controllerchecks.h"
#include "transfer/ftperrors.h"
#include "transfer/ftplisting.h"
#include "transfer/ftptransfercontroller.h"

#include <QTest>

#include <unistd.h>

using namespace pv;
using namespace deliverytest;

class TestFTPTransferController : public QObject {
    Q_OBJECT

    QMap<QString, QString> m_env;
    controllercheck::Server m_s{[this](const QString &f) {
        return FileTransferController::create<FTPTransferController>(QUrl(url("ftp", f)));
    }};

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
    // A file of the test's own delivered to url.
    TestReceiver deliverTo(const QString &url, const QString &name = "f.txt",
                           const QVariantMap &dest = {})
    {
        writeFile(m_s.local.filePath("f.txt"), "x");
        QDir(m_s.local.path()).mkpath("Dir");
        return deliver(parameters(m_s.local.filePath(name), url, dest, {}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_env = pvtest::serverEnv("ftp");
        QVERIFY2(m_env.contains("FTP_PORT"),
                 "no test server: run through ctest, which starts tests/servers/ftp.sh");
        m_s.topDir = m_env.value("FTP_ROOT");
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
        // Name, size ("dir" for a folder), date; without a year: the last twelve months.
        const char *const rows[][3] = {{"vs dir", "dir", "2024-03-09T10:32"},
                                       {"big.iso", "5368709120", "2023-12-24T08:15"},
                                       {"pure old.txt", "7", "2021-01-02T00:00"},
                                       {" lead space", "12", "2024-03-09T23:59"},
                                       {"nogroup", "dir", "2024-02-29T00:00"},
                                       {"iso.txt", "5", "2023-07-01T09:05"},
                                       {"My  Folder", "dir", "2024-05-17T10:32"},
                                       {"dos file.txt", "1234", "1999-12-31T23:59"}};
        for (const auto &[name, size, date] : rows) {
            const RemoteItemAttributes a = parsed->value(name);
            const bool dir = QString(size) == "dir";
            QCOMPARE(a.value(kNSFileType).toString(),
                     QString(dir ? kNSFileTypeDirectory : kNSFileTypeRegular));
            if (!dir)
                QCOMPARE(a.value(kNSFileSize).toLongLong(), QByteArray(size).toLongLong());
            QCOMPARE(a.value(kNSFileModificationDate).toDateTime(),
                     QDateTime::fromString(date, Qt::ISODate));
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
        // "%2F" makes the path absolute (an empty first component), without it
        // the path is relative to the log-on folder; names are escaped once, in
        // UTF-8; credentials stay out; implicit TLS on 990, explicit elsewhere.
        const char *const rows[][3] = {
            {"ftp://u%40x:p%3Aw%2F@host:2121/%2Fin%2Fbox", "a b/50%#?;\u00e4.txt",
             "ftp://host:2121//in/box/a%20b/50%25%23%3F%3B%C3%A4.txt"},
            {"ftp://u:p@host:2121/%2Fin%2Fbox", "/", "ftp://host:2121//in/box/"},
            {"ftp://u:p@h/up", "x", "ftp://h/up/x"},
            {"ftps://u:p@host:990/%2Fa", "f", "ftps://host//a/f"},
            {"ftps://u:p@host:21/a", "f", "ftp://host:21/a/f"},
        };
        for (const auto &[url, path, expected] : rows) {
            auto c = FileTransferController::fileTransferControllerWithURL(QUrl(url));
            QVERIFY(dynamic_cast<FTPTransferController *>(c.get()));
            QCOMPARE(bool(dynamic_cast<FTPSTransferController *>(c.get())),
                     QString(url).startsWith("ftps"));
            QCOMPARE(static_cast<FTPTransferController *>(c.get())->libraryURLForRemotePath(
                         path, QString(path).endsWith('/')),
                     QByteArray(expected));
        }
        QVERIFY(!FileTransferController::fileTransferControllerWithURL(QUrl("ftp:///path")));
        // A name with a line break would smuggle a command in.
        auto s = FileTransferController::create<FTPTransferController>(QUrl("ftp://h/"));
        const Result bad = s->deleteFileAtPath("x\r\nDELE y");
        QVERIFY(!bad && bad.error().description.contains("line break"));
    }

    void checks_data()
    {
        controllercheck::addRows({"uploadAndDownload", "listing", "placementWithoutReplacing",
                                  "abortLeavesNoPartialFile"});
    }
    void checks()
    {
        controllercheck::Rig r = m_s.rig();
        r.hidden = r.folderCodes = false;
        controllercheck::run(r);
    }

    // Missing parents are made; a refused command keeps the conversation,
    // without the password; moves; a tree goes with its hidden names, and
    // deleting what is not there succeeds.
    void commands()
    {
        const controllercheck::Rig r = m_s.rig();
        QVERIFY(r.c->createDirectoryAtPath("a/b/c")); // missing parents too
        QVERIFY(r.c->createDirectoryAtPath("a/b"));   // existing: fine
        static_cast<FTPTransferController *>(r.c)->setKeepConnectionAlive(false);
        QVERIFY(r.c->deleteDirectoryAtPath("a/b/c")); // each operation logs on
        const Result notEmpty = r.c->deleteDirectoryAtPath("a");
        QVERIFY(!notEmpty);
        QCOMPARE(notEmpty.error().domain, QString(kCurlErrorDomain));
        QCOMPARE(notEmpty.error().firstUserInfoKey(), QString(kFTPStatusCodeKey));
        QCOMPARE(notEmpty.error().userInfoValue(kFTPStatusCodeKey).toInt(), 550);
        const QString said = notEmpty.error()
                                 .userInfoValue(FTPTransferController::kLastServerMessageKey)
                                 .toStringList()
                                 .join('\n');
        QVERIFY2(said.contains("> RMD a") && said.contains("PASS <password>"), qPrintable(said));
        QVERIFY(!said.contains(m_env.value("FTP_PASSWORD")));

        QVERIFY(r.c->uploadFileFromData("1", "/a/f #1.txt"));
        QVERIFY(r.c->movePath("/a/f #1.txt", "/a/b/g.txt") && r.c->deleteFileAtPath("a/b/g.txt"));
        writeFile(r.at("a/b/.dot"), "x");
        QVERIFY(r.c->deleteDirectoryRecursivelyAtPath("a"));
        QVERIFY(r.c->deleteDirectoryRecursivelyAtPath("gone"));
        QCOMPARE(entries(r.root), QStringList());
    }

    // A burst of controllers shares one log-on.
    void burst()
    {
        m_s.rig();
        controllercheck::oneLogOnForABurst([&] { return m_s.make(m_s.folder); },
                                           m_env.value("FTP_PORT").toInt());
    }

    // What the user reads when a delivery fails (a wrong password: the
    // black-box deliveries).
    void failures_data()
    {
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QString>("detail");
        const int closed = pvtest::Listener().port();
        QTest::newRow("nobody listens")
            << url("ftp", "", closed)
            << QString("Failed to connect to 127.0.0.1 port %1").arg(closed);
        QTest::newRow("missing parent")
            << url("ftp", "no/such/folder")
            << "change to the given directory: no such folder, or no access";
        QTest::newRow("TLS refused") << url("ftps", "", m_env.value("PURE_PORT").toInt())
                                     << "the server refused TLS (server 127.0.0.1)";
    }
    void failures()
    {
        QFETCH(QString, dest);
        QFETCH(QString, detail);
        const TestReceiver r = deliverTo(dest);
        QCOMPARE(r.failure().error, QStringLiteral("Unable to list directory"));
        QVERIFY2(r.failure().errorInfo.contains(detail), qPrintable(r.failure().errorInfo));
        QVERIFY(!r.failure().errorInfo.contains(m_env.value("FTP_PASSWORD")));
    }

    // A refused upload explains the status code; a refused folder creation
    // says so; a certificate is refused when verification is asked for.
    void refusals()
    {
        const QString base = QStringLiteral("r%1").arg(::getpid());
        QVERIFY(m_s.make({})->createDirectoryAtPath(base + "/ro"));
        QVERIFY(QFile::setPermissions(m_s.topDir + '/' + base + "/ro",
                                      QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther |
                                          QFile::ExeOther));
        TestReceiver r = deliverTo(url("ftp", base + "/ro"));
        QVERIFY2(r.failure().errorInfo.startsWith("FTP error: 553\n" + ftpErrorExplanation(553)),
                 qPrintable(r.failure().errorInfo));
        r = deliverTo(url("ftp", base + "/ro"), "Dir");
        QVERIFY2(r.failure().error.startsWith("Failed to MKD dir"), qPrintable(r.failure().error));
        QCOMPARE(r.failure().errorInfo, QString("Info: Could not create directory on remote "
                                                "server. Please check destination permissions."));

        r = deliverTo(url("ftps", base), "f.txt",
                      {{FTPSTransferController::kQFVerifyCertificates, 1}});
        QVERIFY2(r.failure().errorInfo.contains("certificate"), qPrintable(r.failure().errorInfo));
    }
};

QTEST_GUILESS_MAIN(TestFTPTransferController)
#include "test_ftptransfercontroller.moc"
