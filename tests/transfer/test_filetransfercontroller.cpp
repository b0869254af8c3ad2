#include "deliverytestutil.h"
#include "transfer/afptransfercontroller.h"
#include "transfer/filetransfercontroller.h"
#include "transfer/localtransfercontroller.h"
#include "transfer/streamtransfercontroller.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <unistd.h>

using namespace pv;

namespace {

// A controller that exposes the bookkeeping and run primitives to the tests.
class ProbeController : public StreamTransferController {
public:
    QString urlScheme() const override { return "probe"; }
    using StreamTransferController::runReadStream;
    QVariant processReadResultStream(OutputStream *, const QString &, TransferError *) override
    {
        return "done";
    }
};

std::unique_ptr<FileTransferController> controllerFor(const QString &url)
{
    return FileTransferController::fileTransferControllerWithURL(QUrl(url));
}

// Yields size bytes at most 8 KiB per read, so a budget is spent in small,
// even steps; a silent one never offers a byte, like a silent server.
class ChunkyStream : public InputStream {
public:
    explicit ChunkyStream(qint64 size, bool silent = false) : m_left(size), m_silent(silent) {}
    bool open() override
    {
        setStatus(Open);
        return true;
    }
    void close() override { setStatus(Closed); }
    qint64 read(char *buffer, qint64 maxLength) override
    {
        const qint64 n = std::min({m_left, qint64(8192), maxLength});
        std::memset(buffer, 'x', size_t(n));
        m_left -= n;
        return n;
    }
    bool hasBytesAvailable() const override
    {
        return !m_silent && InputStream::hasBytesAvailable();
    }

    qint64 m_left;
    bool m_silent;
};

} // namespace

class TestFileTransferController : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // The temporary folder; "file" URLs without a host are not local, so limits apply to them.
    const QString m_url = "file://" + m_dir.path();
    // Seconds an upload of a size-byte file takes.
    double upload(FileTransferController *c, qint64 size)
    {
        deliverytest::writeFile(m_dir.filePath("src"), QByteArray(size, 'y'));
        QElapsedTimer t;
        t.start();
        return c->uploadFileFromPath(m_dir.filePath("src"), "dst") ? t.nsecsElapsed() / 1e9 : -1;
    }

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

    // Absolute URLs keep the query and drop the credentials; full ones keep them.
    void absoluteUrls()
    {
        auto c = controllerFor("afp://me%40x:p%3Aw@nas:548/share/in%20box?a=b%20c");
        const QUrl abs = c->absoluteURLForRemotePath("what?.txt");
        const QUrl full = c->fullAbsoluteURLForRemotePath("f");
        QCOMPARE(QStringList({abs.authority(), abs.path(), abs.query(QUrl::FullyDecoded),
                              full.userName() + ':' + full.password(), full.path()}),
                 QStringList({"nas:548", "/share/in box/what?.txt", "a=b c", "me@x:p:w",
                              "/share/in box/f"}));
    }

    // This machine, Bonjour names and private IPv4 literals are local; such hosts are never
    // throttled.
    void localHosts()
    {
        for (const QString &host :
             QStringList{QSysInfo::machineHostName(), "printer.local", "192.168.1.5", "10.2.3.4",
                         "172.20.0.1", "172.31.255.255", "localhost", "127.0.0.1"})
            QVERIFY2(isLocalHostName(host) && controllerFor("afp://" + host + "/s")->isLocalHost(),
                     qPrintable(host));
        for (const char *host : {"172.32.0.1", "8.8.8.8", "example.org", ""})
            QVERIFY2(!isLocalHostName(host), host);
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
        qint64 abortAfter = 1200;
        d.abortWhen = [&](FileTransferController *) { return t.elapsed() > abortAfter; };
        const auto read = [&](std::unique_ptr<InputStream> in, OutputStream *out = nullptr) {
            d.clear();
            t.start();
            return c.runReadStream(std::move(in), out, "GET", false);
        };
        QVERIFY(read(std::make_unique<ChunkyStream>(0, true)).isAbandoned());
        QCOMPARE(d.events, QStringList({"start"}));

        // The abort is then only a safety net.
        c.setTimeOut(0.3);
        abortAfter = 30000;
        const auto timedOut = read(std::make_unique<ChunkyStream>(0, true));
        QVERIFY(!timedOut && !timedOut.isAbandoned() && t.elapsed() >= 250);
        QCOMPARE(d.events << d.lastErrorText(),
                 QStringList({"start", "fail", "Timeout while reading from stream"}));

        MemoryOutputStream out;
        QCOMPARE(read(std::make_unique<MemoryInputStream>(QByteArray("")), &out).value(),
                 QVariant("done"));
        QCOMPARE(d.events, QStringList({"start", "success"}));
    }

    // Upload and download limits.
    void cleanup()
    {
        FileTransferController::setGlobalMaximumUploadSpeed(0);
        FileTransferController::setGlobalMaximumDownloadSpeed(0);
    }

    void twoControllersShareTheGlobalUploadBudget()
    {
        constexpr qint64 kLimit = 100000;
        constexpr qint64 kEach = 150000;
        FileTransferController::setGlobalMaximumUploadSpeed(kLimit);
        auto a = controllerFor(m_url), b = controllerFor(m_url);
        QVERIFY(a && b && !a->isLocalHost());
        bool ok[2] = {false, false};
        QElapsedTimer t;
        t.start();
        auto work = [&](FileTransferController *c, int i) {
            ChunkyStream s(kEach);
            ok[i] = c->uploadFileToPath(QString::number(i), &s, kEach).ok();
        };
        std::thread tb(work, b.get(), 1);
        work(a.get(), 0);
        tb.join();
        const double rate = double(2 * kEach) / (double(t.nsecsElapsed()) / 1e9);
        QVERIFY(ok[0] && ok[1]);
        QVERIFY2(rate > kLimit * 0.9 && rate < kLimit * 1.1, qPrintable(QString::number(rate)));
        QCOMPARE(QFileInfo(m_dir.filePath("0")).size(), kEach);
    }

    // A controller's own limit replaces the global one, but not for this
    // machine; downloads spend the download budget.
    void ownLimitsLocalHostsAndDownloads()
    {
        FileTransferController::setGlobalMaximumUploadSpeed(10000); // would take a minute
        auto c = controllerFor(m_url);
        c->setMaximumUploadSpeed(400000);
        const double seconds = upload(c.get(), 600000);
        QVERIFY2(seconds > 1.35 && seconds < 1.8, qPrintable(QString::number(seconds)));

        auto local = controllerFor("file://localhost" + m_dir.path());
        QVERIFY(local->isLocalHost());
        local->setMaximumUploadSpeed(1000);
        const double localSeconds = upload(local.get(), 1000000);
        QVERIFY2(localSeconds >= 0 && localSeconds < 1, qPrintable(QString::number(localSeconds)));

        // Downloads spend the download budget.
        QVERIFY(upload(local.get(), 300000) >= 0);
        FileTransferController::setGlobalMaximumDownloadSpeed(200000);
        QElapsedTimer t;
        t.start();
        // The first 256 KiB chunk costs 1.3 s of the budget, which the second waits for.
        QVERIFY(c->downloadFileFromPathToData("dst"));
        QVERIFY2(t.elapsed() > 1200, qPrintable(QString::number(t.elapsed())));
    }

    void abortInterruptsAThrottledChunk()
    {
        QFile::remove(m_dir.filePath("dst"));
        auto c = controllerFor(m_url);
        c->setMaximumUploadSpeed(10000); // one chunk would sleep 26 s
        RecordingDelegate d;
        QElapsedTimer t;
        t.start();
        d.abortWhen = [&t](FileTransferController *) { return t.elapsed() > 300; };
        c->setDelegate(&d);
        QCOMPARE(upload(c.get(), 300000), -1.0);
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(!d.events.contains("fail") && !d.events.contains("success"));
        QVERIFY(!QFileInfo::exists(m_dir.filePath("dst")));
    }
};

QTEST_GUILESS_MAIN(TestFileTransferController)
#include "test_filetransfercontroller.moc"
