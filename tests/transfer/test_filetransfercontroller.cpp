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
    QString urlScheme() const override { return "probe"; }
    using FileTransferController::setCurrentLength;
    using FileTransferController::setMaxLength;
    using StreamTransferController::runReadStream;

protected:
    QVariant processReadResultStream(OutputStream *, const QString &, TransferError *) override
    {
        return "done";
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
    // The factory and init pick classes by scheme and refuse what they cannot serve.
    void factoryAndInit()
    {
        QVERIFY(dynamic_cast<LocalTransferController *>(controllerFor("file://localhost/").get()));
        QVERIFY(dynamic_cast<AFPTransferController *>(controllerFor("afp://u:p@s/share/x").get()));
        for (const char *url : {"afp://server/", "gopher://h/x", "mailto:someone@example.org", ""})
            QVERIFY2(!controllerFor(url), url);
        QVERIFY(!FileTransferController::create<LocalTransferController>(QUrl("ftp://h/x")));
        QVERIFY(!FileTransferController::create<AFPTransferController>(QUrl("smb://h/share")));
        QVERIFY(FileTransferController::create<LocalTransferController>(QUrl("FILE:///tmp")));
    }

    // Base path and remote path joined with one "/" added only when neither has one.
    void absolutePaths()
    {
        const char *const table[][3] = {
            {"", "a", "/a"},      {"/x", "a", "/x/a"},  {"/x/", "/a", "/x//a"}, {"", "", "/"},
            {"/x/y", "", "/x/y"}, {"/x", "/a", "/x/a"}, {"/x/", "a", "/x/a"},   {"", "/", "/"}};
        for (const auto &[base, remote, expected] : table) {
            QUrl url("file://");
            url.setPath(base);
            auto c = FileTransferController::create<LocalTransferController>(url);
            QVERIFY(c);
            QCOMPARE(c->absolutePathForRemotePath(remote), QString(expected));
        }
    }

    // Absolute URLs keep the query and drop the credentials; full ones keep them.
    void absoluteUrls()
    {
        auto c = controllerFor("afp://me%40x:p%3Aw@nas:548/share/in%20box?a=b%20c");
        const QUrl abs = c->absoluteURLForRemotePath("what?.txt");
        QCOMPARE(abs.authority(), QStringLiteral("nas:548"));
        QCOMPARE(abs.path(), QStringLiteral("/share/in box/what?.txt"));
        QCOMPARE(abs.query(QUrl::FullyDecoded), QStringLiteral("a=b c"));
        const QUrl full = c->fullAbsoluteURLForRemotePath("f");
        QCOMPARE(full.userName() + ':' + full.password(), QStringLiteral("me@x:p:w"));
        QCOMPARE(full.path(), QStringLiteral("/share/in box/f"));
    }

    // NaN while no size is announced, no message for an unchanged length,
    // capped at 1, right beyond 32 bits.
    void progressBookkeeping()
    {
        ProbeController c;
        RecordingDelegate d;
        c.setDelegate(&d);
        c.setCurrentLength(100);
        QCOMPARE(d.progressCount, 0);
        QVERIFY(std::isnan(c.transferProgress()));
        c.setMaxLength(1000);
        QCOMPARE(c.transferProgress(), 0.0f);
        c.setCurrentLength(250);
        c.setCurrentLength(250);
        QCOMPARE(d.progressCount, 1);
        QCOMPARE(d.lastProgress, 0.25f);
        c.setCurrentLength(5000);
        QCOMPARE(c.transferProgress(), 1.0f);
        c.setMaxLength(quint64(6) << 30);
        c.setCurrentLength(quint64(3) << 30);
        QCOMPARE(c.transferProgress(), 0.5f);
    }

    // This machine, Bonjour names and private IPv4 literals are local; such hosts are never
    // throttled.
    void localHosts()
    {
        char name[256] = {};
        QVERIFY(gethostname(name, sizeof(name) - 1) == 0);
        for (const QString &host :
             {QString::fromLocal8Bit(name), QString("printer.local"), QString("192.168.1.5"),
              QString("10.2.3.4"), QString("172.20.0.1"), QString("172.31.255.255"),
              QString("localhost"), QString("127.0.0.1")})
            QVERIFY2(isLocalHostName(host) && controllerFor("afp://" + host + "/s")->isLocalHost(),
                     qPrintable(host));
        for (const char *host : {"172.32.0.1", "8.8.8.8", "example.org", ""})
            QVERIFY2(!isLocalHostName(host), host);
    }

    // AFP is not served here: operations fail naming SMB instead, and the result
    // carries the error of the failure message.
    void afpFailsNamingSmb()
    {
        auto c = controllerFor("afp://nas/share");
        RecordingDelegate d;
        c->setDelegate(&d);
        const auto listing = c->contentsOfDirectoryAtPath("/");
        QVERIFY(!listing && !c->uploadFileFromData("x", "/f"));
        QCOMPARE(d.events, QStringList({"start", "fail", "start", "fail"}));
        QVERIFY(d.errors.first().code == -1 && d.errors.first().description.contains("SMB"));
        QCOMPARE(listing.error().description, d.lastErrorText());
    }

    // A silent source times out only when a time-out is set; otherwise it waits
    // until the abort, which ends the run silently. An empty read still asks for
    // the result.
    void readRuns()
    {
        ProbeController c;
        RecordingDelegate d;
        c.setDelegate(&d);
        QElapsedTimer t;
        t.start();
        d.abortWhen = [&t](FileTransferController *) { return t.elapsed() > 1200; };
        QVERIFY(
            c.runReadStream(std::make_unique<SilentStream>(), nullptr, "GET", false).isAbandoned());
        QVERIFY(t.elapsed() >= 1200);
        QCOMPARE(d.events, QStringList({"start"}));

        d.clear();
        c.setTimeOut(0.3);
        t.start();
        const auto timedOut =
            c.runReadStream(std::make_unique<SilentStream>(), nullptr, "GET", false);
        QVERIFY(!timedOut && !timedOut.isAbandoned());
        QVERIFY(t.elapsed() >= 250 && t.elapsed() < 1200);
        QCOMPARE(d.events, QStringList({"start", "fail"}));
        QCOMPARE(d.lastErrorText(), QStringLiteral("Timeout while reading from stream"));

        d.clear();
        MemoryOutputStream out;
        QCOMPARE(
            c.runReadStream(std::make_unique<MemoryInputStream>(QByteArray("")), &out, "GET", false)
                .value(),
            QVariant("done"));
        QCOMPARE(d.events, QStringList({"start", "success"}));
    }
};

QTEST_GUILESS_MAIN(TestFileTransferController)
#include "test_filetransfercontroller.moc"
