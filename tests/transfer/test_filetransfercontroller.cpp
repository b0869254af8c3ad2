#include "recordingdelegate.h"
#include "transfer/afptransfercontroller.h"
#include "transfer/filetransfercontroller.h"
#include "transfer/localtransfercontroller.h"
#include "transfer/streamtransfercontroller.h"

#include <QtTest>

#include <cmath>
#include <unistd.h>

using namespace pv;

namespace {

// A controller that exposes the bookkeeping and run primitives to the tests.
class ProbeController : public StreamTransferController {
public:
    QString urlScheme() const override { return QStringLiteral("probe"); }
    bool useAsyncStreams() const override { return false; }
    using FileTransferController::setCurrentLength;
    using FileTransferController::setMaxLength;
    using StreamTransferController::runReadStream;

protected:
    QVariant processReadResultStream(OutputStream *, const QString &, TransferError *) override
    {
        return QStringLiteral("done");
    }
};

// An open source that never offers a byte, like a silent server.
class SilentStream : public InputStream {
public:
    bool open() override
    {
        setStatus(Open);
        return true;
    }
    void close() override { setStatus(Closed); }
    qint64 read(char *, qint64) override { return 0; }
    bool hasBytesAvailable() const override { return false; }
};

std::unique_ptr<FileTransferController> controllerFor(const QString &url)
{
    return FileTransferController::fileTransferControllerWithURL(QUrl(url));
}

} // namespace

class TestFileTransferController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void factorySchemeTable()
    {
        auto local = controllerFor(QStringLiteral("file://localhost/tmp"));
        QVERIFY(dynamic_cast<LocalTransferController *>(local.get()));
        QCOMPARE(local->urlScheme(), QStringLiteral("file"));
        QVERIFY(!local->useAsyncStreams());
        QVERIFY(!local->hasAtomicUploads());

        auto afp = controllerFor(QStringLiteral("afp://u:p@server/share/sub"));
        QVERIFY(dynamic_cast<AFPTransferController *>(afp.get()));
        // A share is required, as for SMB.
        QVERIFY(!controllerFor(QStringLiteral("afp://server/")));

        QVERIFY(!controllerFor(QStringLiteral("gopher://h/x")));
        QVERIFY(!controllerFor(QStringLiteral("mailto:someone@example.org")));
        QVERIFY(!controllerFor(QString()));
    }

    void initChecksScheme()
    {
        QVERIFY(!FileTransferController::create<LocalTransferController>(
            QUrl(QStringLiteral("ftp://h/x"))));
        QVERIFY(!FileTransferController::create<AFPTransferController>(
            QUrl(QStringLiteral("smb://h/share"))));
        auto c = FileTransferController::create<LocalTransferController>(
            QUrl(QStringLiteral("FILE:///tmp")));
        QVERIFY(c);
        QCOMPARE(c->baseURL(), QUrl(QStringLiteral("FILE:///tmp")));

        // From parts: the URL is composed with the class's scheme.
        auto afp = FileTransferController::create<AFPTransferController>(
            QStringLiteral("nas"), 548, QStringLiteral("me@home"), QStringLiteral("a:b"),
            QStringLiteral("/share/in box"));
        QVERIFY(afp);
        QCOMPARE(afp->baseURL().toString(QUrl::FullyEncoded),
                 QStringLiteral("afp://me%40home:a%3Ab@nas:548/share/in%20box"));
    }

    void absolutePaths_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty base") << ""
                                    << "a"
                                    << "/a";
        QTest::newRow("plain join") << "/x"
                                    << "a"
                                    << "/x/a";
        QTest::newRow("no slash removed") << "/x/"
                                          << "/a"
                                          << "/x//a";
        QTest::newRow("both empty") << ""
                                    << ""
                                    << "/";
        QTest::newRow("empty remote") << "/x/y"
                                      << ""
                                      << "/x/y";
        QTest::newRow("remote slash") << "/x"
                                      << "/a"
                                      << "/x/a";
        QTest::newRow("base slash") << "/x/"
                                    << "a"
                                    << "/x/a";
        QTest::newRow("root remote") << ""
                                     << "/"
                                     << "/";
    }
    void absolutePaths()
    {
        QFETCH(QString, base);
        QFETCH(QString, remote);
        QFETCH(QString, expected);
        QUrl fileUrl(QStringLiteral("file://"));
        fileUrl.setPath(base);
        auto c = FileTransferController::create<LocalTransferController>(fileUrl);
        QVERIFY(c);
        QCOMPARE(c->absolutePathForRemotePath(remote), expected);
    }

    void absoluteUrls()
    {
        auto c = controllerFor(QStringLiteral("afp://me%40x:p%3Aw@nas:548/share/in%20box?a=b%20c"));
        QVERIFY(c);
        const QUrl abs = c->absoluteURLForRemotePath(QStringLiteral("what?.txt"));
        QVERIFY(abs.userName().isEmpty());
        QVERIFY(abs.password().isEmpty());
        QCOMPARE(abs.host(), QStringLiteral("nas"));
        QCOMPARE(abs.port(), 548);
        QCOMPARE(abs.path(), QStringLiteral("/share/in box/what?.txt"));
        QCOMPARE(abs.query(QUrl::FullyDecoded), QStringLiteral("a=b c"));
        const QUrl full = c->fullAbsoluteURLForRemotePath(QStringLiteral("f"));
        QCOMPARE(full.userName(), QStringLiteral("me@x"));
        QCOMPARE(full.password(), QStringLiteral("p:w"));
        QCOMPARE(full.path(), QStringLiteral("/share/in box/f"));
    }

    void progressBookkeeping()
    {
        ProbeController c;
        RecordingDelegate d;
        c.setDelegate(&d);
        QVERIFY(std::isnan(c.transferProgress()));
        // Nothing announced: no messages, still NaN.
        c.setCurrentLength(100);
        QCOMPARE(d.progressCount, 0);
        QVERIFY(std::isnan(c.transferProgress()));

        c.setMaxLength(1000);
        QCOMPARE(c.transferSize(), quint64(1000));
        QCOMPARE(c.transferProgress(), 0.0f);
        c.setCurrentLength(250);
        QCOMPARE(d.progressCount, 1);
        QCOMPARE(d.lastProgress, 0.25f);
        c.setCurrentLength(250); // unchanged: no message
        QCOMPARE(d.progressCount, 1);
        c.setCurrentLength(5000);
        QCOMPARE(c.transferProgress(), 1.0f);

        // Sizes beyond 32 bits.
        const quint64 big = quint64(6) << 30;
        c.setMaxLength(big);
        c.setCurrentLength(big / 2);
        QCOMPARE(c.transferProgress(), 0.5f);
    }

    void localHostTest_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("local");
        QTest::newRow("bonjour") << "printer.local" << true;
        QTest::newRow("192.168") << "192.168.1.5" << true;
        QTest::newRow("10/8") << "10.2.3.4" << true;
        QTest::newRow("172.16/12 inside") << "172.20.0.1" << true;
        QTest::newRow("172.16/12 edge") << "172.31.255.255" << true;
        QTest::newRow("172.32 outside") << "172.32.0.1" << false;
        QTest::newRow("public") << "8.8.8.8" << false;
        QTest::newRow("name") << "example.org" << false;
        QTest::newRow("localhost") << "localhost" << true;
        QTest::newRow("loopback") << "127.0.0.1" << true;
        QTest::newRow("empty") << "" << false;
    }
    void localHostTest()
    {
        QFETCH(QString, host);
        QFETCH(bool, local);
        QCOMPARE(isLocalHostName(host), local);
    }

    void ownHostNameIsLocal()
    {
        char name[256] = {};
        QVERIFY(gethostname(name, sizeof(name) - 1) == 0);
        QVERIFY(isLocalHostName(QString::fromLocal8Bit(name)));
        auto c = controllerFor(QStringLiteral("afp://%1/share").arg(QString::fromLocal8Bit(name)));
        QVERIFY(c && c->isLocalHost());
        QVERIFY(!controllerFor(QStringLiteral("file:///tmp"))->isLocalHost());
    }

    void afpFailsNamingSmb()
    {
        auto c = controllerFor(QStringLiteral("afp://nas/share"));
        RecordingDelegate d;
        c->setDelegate(&d);
        QVERIFY(!c->contentsOfDirectoryAtPath(QStringLiteral("/")));
        QVERIFY(!c->uploadFileFromData("x", QStringLiteral("/f")));
        QVERIFY(!c->createDirectoryAtPath(QStringLiteral("/d")));
        QCOMPARE(d.events, (QStringList{"start", "fail", "start", "fail", "start", "fail"}));
        for (const TransferError &e : d.errors) {
            QCOMPARE(e.domain, QStringLiteral("FileTransferController"));
            QCOMPARE(e.code, -1);
            QVERIFY(e.description.contains(QLatin1String("SMB")));
            QCOMPARE(e.firstUserInfoKey(), QStringLiteral("NSLocalizedDescription"));
        }
        // Kept for callers that ignore failures while listing.
        QCOMPARE(c->lastError().description, d.errors.first().description);
    }

    void readRunTimesOut()
    {
        ProbeController c;
        RecordingDelegate d;
        c.setDelegate(&d);
        c.setTimeOut(0.3);
        QElapsedTimer t;
        t.start();
        const QVariant r = c.runReadStream(std::make_unique<SilentStream>(), nullptr,
                                           QStringLiteral("GET"), false);
        QVERIFY(!r.isValid());
        QVERIFY(t.elapsed() >= 250);
        QCOMPARE(d.events, (QStringList{"start", "fail"}));
        QCOMPARE(d.lastErrorText(), QStringLiteral("Timeout while reading from stream"));
    }

    void noTimeOutByDefaultAndSilentAbort()
    {
        ProbeController c;
        RecordingDelegate d;
        c.setDelegate(&d);
        QCOMPARE(c.timeOut(), 0.0);
        QElapsedTimer t;
        t.start();
        d.abortWhen = [&t](FileTransferController *) { return t.elapsed() > 1200; };
        const QVariant r = c.runReadStream(std::make_unique<SilentStream>(), nullptr,
                                           QStringLiteral("GET"), false);
        QVERIFY(!r.isValid());
        // Still waiting after more than a second, ended by the abort alone.
        QVERIFY(t.elapsed() >= 1200);
        QCOMPARE(d.events, (QStringList{"start"}));
    }

    void emptyReadRunStillAsksForResult()
    {
        ProbeController c;
        RecordingDelegate d;
        c.setDelegate(&d);
        MemoryOutputStream out;
        const QVariant r = c.runReadStream(std::make_unique<MemoryInputStream>(QByteArray("")),
                                           &out, QStringLiteral("GET"), false);
        QCOMPARE(r.toString(), QStringLiteral("done"));
        QCOMPARE(d.events, (QStringList{"start", "success"}));
    }

    void dataStreamAdapters()
    {
        // A source that refuses to open.
        struct Refusing : DataStreamSource {
            bool openDataStream(void *) override { return false; }
            qint64 readDataFromStream(void *, char *, qint64) override { return -5; }
            qint64 writeDataToStream(void *, const char *, qint64) override { return -1; }
            void closeDataStream(void *) override {}
        } refusing;
        DataReadStream r(&refusing, nullptr);
        QVERIFY(!r.open());
        QCOMPARE(r.status(), TransferStream::NotOpen);
        QCOMPARE(r.error().domain, QStringLiteral("DataStreamErrorDomain"));
        QCOMPARE(r.error().code, -1);

        // The base byte-range source: read, then end.
        ProbeController c;
        char bytes[] = "hello";
        DataByteRange range{bytes, 5};
        DataReadStream s(&c, &range);
        QVERIFY(s.open());
        char buf[8] = {};
        QCOMPARE(s.read(buf, 3), 3);
        QCOMPARE(s.read(buf + 3, 8), 2);
        QCOMPARE(QByteArray(buf, 5), QByteArray("hello"));
        QCOMPARE(s.read(buf, 8), 0);
        QCOMPARE(s.status(), TransferStream::AtEnd);
    }
};

QTEST_GUILESS_MAIN(TestFileTransferController)
#include "test_filetransfercontroller.moc"
