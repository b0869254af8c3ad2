#include "common/testenv.h"
#include "core/dates.h"
#include "core/fileops.h"
#include "core/settings.h"
#include "deliverytestutil.h"
#include "transfer/deliverytransfer.h"
#include "transfer/localtransfercontroller.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace pv;
using namespace deliverytest;

namespace {

const QDateTime kOldDate = QDateTime(QDate(2019, 3, 14), QTime(15, 9, 26), Qt::UTC);
const quint64 kHuge = 5ULL << 30;

// A stand-in server that lists "a.txt" and creates any folder. Its upload
// either advances through a size beyond 32 bits without moving data, or, as web
// storage (without folders) does, first answers a probe and then uploads.
class FakeController : public FileTransferController {
public:
    explicit FakeController(bool web) : web(web) {}
    const bool web;
    bool finalURL = false;
    static inline QStringList uploads;
    // Uploads that jump to their end at once; the next advances in small steps
    // until a progress report has come.
    static inline int quickUploads = 0;
    static inline std::atomic<bool> reported{false};
    static inline std::atomic<quint64> sent{0};
    QString urlScheme() const override { return web ? "http" : "ftp"; }
    bool hasFolders() const override { return !web; }
    bool didCreateFinalURL() const override { return !web || finalURL; }
    TransferResult<RemoteListing> contentsOfDirectoryAtPath(const QString &) override
    {
        return succeed(RemoteListing{{"a.txt", {}}});
    }
    Result createDirectoryAtPath(const QString &) override { return succeed(Result()); }

    Result _uploadFileToPath(const QString &remotePath, InputStream *) override
    {
        uploads << remotePath;
        if (web) { // the probe, answered before the final URL exists
            finalURL = succeed(true);
            return succeed(Result());
        }
        setMaxLength(kHuge);
        sendDidStart();
        const quint64 before = sent;
        if (quickUploads-- > 0) {
            sent = before + kHuge;
            setCurrentLength(kHuge);
        }
        for (quint64 i = 1; i <= 1000 && !reported && quickUploads < 0; ++i) {
            QThread::msleep(10);
            sent = before + kHuge / 1000 * i;
            setCurrentLength(kHuge / 1000 * i);
        }
        sendDidSucceed();
        return {};
    }

    template <class R> R succeed(R r)
    {
        sendDidStart();
        sendDidSucceed();
        return r;
    }
};

// A local destination where another program acts (runs `race`) once the
// delivery's first file upload begins.
class RacingLocal : public LocalTransferController {
public:
    static inline std::function<void()> race;
    Result _uploadFileToPath(const QString &remotePath, InputStream *stream) override
    {
        if (race)
            std::exchange(race, nullptr)();
        return LocalTransferController::_uploadFileToPath(remotePath, stream);
    }
};

// A local folder standing in for a file server: date folders and log-on are
// the server's, dates and tags are not kept.
class LocalServer : public LocalTransferController {
public:
    static inline int listings = 0;
    TransferResult<RemoteListing> contentsOfDirectoryAtPath(const QString &path) override
    {
        ++listings;
        return LocalTransferController::contentsOfDirectoryAtPath(path);
    }
    bool takesDateFolders() const override { return true; }
    bool needsLogIn() const override { return true; }
    bool supportsItemDates() const override { return false; }
    bool supportsTags() const override { return false; }
};

} // namespace

class TestDeliveryTransfer : public QObject {
    Q_OBJECT

    // Qt keeps the settings location of the first use, so one home serves all.
    pvtest::IsolatedHome m_home;
    std::optional<QTemporaryDir> m_dir;
    QString m_dest, m_src; // the destination folder (its name has a space), the sources

    QString dest(const QString &rel) const { return m_dest + '/' + rel; }
    QString src(const QString &rel) const { return m_src + '/' + rel; }

    // A file URL without host: not taken for this machine, so uploads are throttled.
    QString hostless() const { return QUrl::fromLocalFile(m_dest).toString(QUrl::FullyEncoded); }

    QVariantMap params(const QString &name, const QVariantMap &d = {}, QString url = {}) const
    {
        return parameters(src(name), url.isEmpty() ? localURL(m_dest) : url, d, kOldDate);
    }

    // Any URL handled by a local controller of class T on the destination folder.
    template <class T> DeliveryTransfer::ControllerFactory factory() const
    {
        return [root = m_dest](const QUrl &) {
            return FileTransferController::create<T>(QUrl(localURL(root)));
        };
    }

    static DeliveryTransfer::ControllerFactory fake(bool web)
    {
        return [web](const QUrl &) -> std::unique_ptr<FileTransferController> {
            return std::make_unique<FakeController>(web);
        };
    }

    static void throttle(int bytesPerSecond)
    {
        settings::setValue("throttleUploads", bytesPerSecond ? 1 : 0);
        settings::setValue("throttleUploadsSpeed", bytesPerSecond);
    }

private Q_SLOTS:
    void init()
    {
        throttle(0);
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
        m_dest = m_dir->path() + "/dest folder";
        m_src = m_dir->path() + "/src";
        QVERIFY(QDir().mkpath(m_dest) && QDir().mkpath(m_src));
    }

    // A single file: the reports in order on the main thread, content, restored
    // date; names already taken get the first free number, overwriting replaces.
    void singleFilesAndNumbering()
    {
        const QByteArray data(300000, 'r');
        writeFile(src("report [v2].pdf"), data);
        writeFile(dest("report [v2].pdf"), "old");
        QVERIFY(QFile::link("nowhere", dest("report [v2]_1.pdf"))); // takes its name too
        const TestReceiver r = deliver(params("report [v2].pdf"));
        QCOMPARE(r.events, QStringList({"listing", "dateFolder:", "finalName:report [v2]_2.pdf",
                                        "dateFolder:", "listed", "target", "start", "success"}));
        QCOMPARE(readFile(dest("report [v2]_2.pdf")), data);
        QCOMPARE(readFile(dest("report [v2].pdf")), QByteArray("old"));
        QVERIFY(QFileInfo(dest("report [v2]_1.pdf")).isSymLink());
        QCOMPARE(mtime(dest("report [v2]_2.pdf")), kOldDate);
        // The listing's success is not the item's: the destination keeps its date.
        QVERIFY(mtime(m_dest) != kOldDate);

        QCOMPARE(deliver(params("report [v2].pdf", {{"overwriteBtn", 1}})).events,
                 QStringList({"listing", "dateFolder:", "dateFolder:", "listed", "target", "start",
                              "success"}));
        QCOMPARE(readFile(dest("report [v2].pdf")), data);

        // A leading dot starts no extension.
        QCOMPARE(finalNameForOverwrite(".profile", {".profile"}), QStringLiteral(".profile_1"));
    }

    // A tree beside a file of its name: contents, dates restored on files and
    // folders (not the destination), the tag on the top folder, success last.
    void folderTree()
    {
        const QString top = src("job");
        const QList<std::pair<QString, QByteArray>> files{
            {"one.txt", "1"}, {"a/two.txt", "22"}, {"a/b/three.txt", QByteArray(70000, '3')}};
        for (const auto &[rel, data] : files)
            writeFile(top + '/' + rel, data);
        QVERIFY(QDir().mkpath(top + "/empty") && QFile::link("one.txt", top + "/link.txt"));
        writeFile(dest("job"), "a file in the way");

        const TestReceiver r = deliver(params("job", withTag({}, "Green")));
        QCOMPARE(r.finalName, QStringLiteral("job_1"));
        QVERIFY(r.events.last() == "success" && r.events.count("success") == 1);

        const QString out = dest("job_1");
        for (const auto &[rel, data] : files + decltype(files){{"link.txt", "1"}})
            QCOMPARE(readFile(out + '/' + rel), data);
        for (const char *rel : {"", "/a", "/a/b", "/empty", "/one.txt", "/a/b/three.txt"})
            QCOMPARE(mtime(out + rel), kOldDate);
        QVERIFY(mtime(m_dest) != kOldDate);
        if (userXattrsWork(m_dest))
            QCOMPARE(tags(out), QByteArray("Green"));
    }

    // A name taken by another program while the item is uploaded stays its own:
    // the item goes to the next free name, which is reported (and the links
    // composed again) before the outcome. A folder is built under a temporary
    // name meanwhile, so its final name is free until it is complete.
    void nameTakenDuringUpload()
    {
        writeFile(src("f.txt"), "mine");
        RacingLocal::race = [this] { writeFile(dest("f.txt"), "theirs"); };
        const TestReceiver r = deliver(params("f.txt", withTag({}, "Red")), factory<RacingLocal>());
        QCOMPARE(r.events.mid(r.events.indexOf("start")),
                 QStringList({"start", "finalName:f_1.txt", "target", "success"}));
        QCOMPARE(readFile(dest("f.txt")) + '|' + readFile(dest("f_1.txt")), "theirs|mine");
        QCOMPARE(mtime(dest("f_1.txt")), kOldDate);
        if (userXattrsWork(m_dest))
            QCOMPARE(tags(dest("f_1.txt")), QByteArray("Red"));

        writeFile(src("job/sub/a.txt"), "a");
        writeFile(src("job/b.txt"), "b");
        bool builtAside = false;
        RacingLocal::race = [&] {
            const QStringList names = entries(m_dest);
            builtAside = !names.contains("job") &&
                         names.filter(QRegularExpression("^\\.job\\..*\\.pvpart$")).size() == 1;
            QVERIFY(QDir().mkpath(dest("job")));
        };
        const TestReceiver r2 = deliver(params("job"), factory<RacingLocal>());
        QVERIFY(builtAside);
        QCOMPARE(r2.events.mid(r2.events.size() - 3),
                 QStringList({"finalName:job_1", "target", "success"}));
        QCOMPARE(readFile(dest("job_1/sub/a.txt")), QByteArray("a"));
        for (const char *rel : {"", "/sub", "/b.txt"})
            QCOMPARE(mtime(dest("job_1") + rel), kOldDate);
        QCOMPARE(entries(dest("job")), QStringList());
        QCOMPARE(entries(m_dest), QStringList({"f.txt", "f_1.txt", "job", "job_1"}));
    }

    // The tag replaces the item's other tags, is left out when switched off, and
    // is applied only after a successful upload.
    void tagOnlyOnSuccess()
    {
        if (!userXattrsWork(m_dest))
            QSKIP("the temporary file system refuses user extended attributes");
        writeFile(src("photo.jpg"), "jpeg");
        writeFile(dest("photo.jpg"), "older");
        QCOMPARE(::setxattr(QFile::encodeName(dest("photo.jpg")).constData(), "user.xdg.tags",
                            "Red,Blue", 8, 0),
                 0);
        const QVariantMap overwrite{{"overwriteBtn", true}};
        deliver(params("photo.jpg", withTag(overwrite, "Orange")));
        QCOMPARE(tags(dest("photo.jpg")), QByteArray("Orange"));
        deliver(params("photo.jpg", withTag(overwrite, "Orange", false)));
        QCOMPARE(tags(dest("photo.jpg")), QByteArray("\x01"));

        // A vanished source: the failure, and the old file keeps content and no tag.
        QVERIFY(QFile::remove(src("photo.jpg")));
        QCOMPARE(deliver(params("photo.jpg", withTag(overwrite, "Orange"))).events.last(),
                 QStringLiteral("error"));
        QCOMPARE(readFile(dest("photo.jpg")), QByteArray("jpeg"));
        QCOMPARE(tags(dest("photo.jpg")), QByteArray("\x01"));
    }

    // Failure texts: no controller, an unreachable folder, a file vanished from
    // a tree and a dangling link inside one.
    void failureTexts()
    {
        writeFile(src("f.txt"), "f");
        const QString loginHint =
            "Please make sure that destination address and login info are correct.";
        // The events, then the error and its information on lines of their own.
        const auto failed = [&](const QVariantMap &p) {
            const TestReceiver r = deliver(p);
            return r.events.join(' ') + '\n' + r.failure().error + '\n' + r.failure().errorInfo;
        };
        const auto failedAt = [&](const QString &url) { return failed(params("f.txt", {}, url)); };
        QCOMPARE(failedAt("gopher://host/x"), "error\nConnection failure\n" + loginHint);
        // The hint, then the reason the controller knows; AFP has no client here: the
        // reason points to SMB.
        const QString noSuch = m_dir->path() + "/no/such";
        QCOMPARE(failedAt(localURL(noSuch)),
                 "listing error\nUnable to list directory\nPlease make sure that folder path is "
                 "correct.\n\nNo such file or directory (NSFilePath: " +
                     noSuch + "/)");
        QVERIFY(failedAt("afp://u:secret@127.0.0.1/share/in")
                    .startsWith("listing error\nUnable to list directory\n" + loginHint +
                                "\n\nAFP file servers cannot"));

        const QString gone = src("tree/sub/gone.txt");
        writeFile(gone, "soon gone");
        writeFile(src("tree/z.txt"), "z");
        const QVariantMap p = params("tree");
        QVERIFY(QFile::remove(gone));
        const QString notFound =
            QStringLiteral("The following file could not be found:\n%1\n\nPlease make sure that "
                           "the file wasn't removed from the hot folder during processing.")
                .arg(gone);
        QVERIFY(failed(p).endsWith(" error\n" + notFound + "\nItem: " + gone +
                                   "\nLocalized description: " + notFound));
        // The upload stopped there, and what it had written is gone.
        QCOMPARE(entries(m_dest), QStringList());

        // A dangling link is still sent, and its failure names the item.
        QVERIFY(QDir().mkpath(src("tree2")));
        QVERIFY(QFile::link("nowhere", src("tree2/dangling")));
        const QString text = failed(params("tree2"));
        QVERIFY(text.contains(" error\n") &&
                text.contains("\nItem: " + src("tree2/dangling") + "\nNSFilePath: "));
        QVERIFY(
            text.endsWith(loginHint + " With any questions, contact support@tallowin.example\n"));
        QCOMPARE(entries(m_dest), QStringList());
    }

    // Server destinations get year, month and date folders; existing ones are
    // listed, missing ones created, and failures fall back a level.
    void dateFolders()
    {
        const QDateTime now = QDateTime::currentDateTime();
        const QString year = formatDate(now, "%Y");
        const QString month = year + '/' + formatDate(now, "%m-%Y");
        const QString day = month + '/' + formatDate(now, "%d.%m.%Y");
        writeFile(dest(year + "/keep.txt"), "k");
        writeFile(src("f.txt"), "dated");
        const QVariantMap d{{"yearFolderBtn", 1},
                            {"monthFolderBtn", true},
                            {"dateFolderBtn", 1},
                            {"dateFormat", "dd.Mm.yyyy"}};
        const QVariantMap p = params("f.txt", d, "ftp://user:secret@127.0.0.1:21/%2Fin");

        const TestReceiver r = deliver(p, factory<LocalServer>());
        QCOMPARE(r.dateFolderPath, day);
        QCOMPARE(readFile(dest(day + "/f.txt")), QByteArray("dated"));
        QCOMPARE(r.events.mid(0, 5), QStringList({"listing", "dateFolder:", "creatingDir",
                                                  "finalName:f.txt", "dateFolder:" + day}));
        QCOMPARE(r.events.last(), QStringLiteral("success"));

        // The same day again: everything exists, the name is numbered, and
        // no folder is read whole (bursts into big folders stay linear).
        LocalServer::listings = 0;
        QCOMPARE(deliver(p, factory<LocalServer>()).finalName, QStringLiteral("f_1.txt"));
        QVERIFY(LocalServer::listings == 0 && QFileInfo::exists(dest(day + "/f_1.txt")));

        // A folder that cannot be listed: the file goes a level up.
        const auto fallsBack = [&](const QString &blocked, const QString &to, const char *where) {
            const TestReceiver r = deliver(p, factory<LocalServer>());
            QCOMPARE(r.dateFolderPath, to);
            QCOMPARE(r.all<tr::DateFolderTrouble>().value(0).text,
                     "Unable to list folder " + blocked + ". The file will be sent to " + where);
            QCOMPARE(readFile(dest(to + "/f.txt")), QByteArray("dated"));
        };
        // A month "folder" that is a file; a year "folder" that is a dangling link.
        QVERIFY(QDir(dest(year)).removeRecursively() && QDir().mkpath(dest(year)));
        writeFile(dest(month), "not a folder");
        fallsBack(month, year, "the upper level directory.");
        QVERIFY(QDir(dest(year)).removeRecursively() && QFile::link("nowhere", dest(year)));
        fallsBack(year, {}, "destination's root.");

        // Local destinations get their date folders from the dispatch, not here.
        const TestReceiver local = deliver(params("f.txt", d));
        QVERIFY(!local.events.contains("creatingDir") && local.finalName == "f_1.txt");
        QCOMPARE(DeliveryTransfer::dateFolderName({}, now), formatDate(now, "%Y-%m-%d"));
        // Only the three tokens are replaced; everything else is literal text.
        const QString m = formatDate(now, "%m");
        QCOMPARE(DeliveryTransfer::dateFolderName("YYYY%MM-100%", now), year + '%' + m + "-100%");
        QCOMPARE(DeliveryTransfer::dateFolderName("%d %Hyyyyy_mMm dD", now),
                 "%d %H" + year + "y_" + m + "m " + formatDate(now, "%d"));
    }

    // Web storage: no date folders whatever the options, the file at the top,
    // and only the upload's own success counts.
    void webStorageDestination()
    {
        writeFile(src("a.txt"), "a");
        const TestReceiver r = deliver(params("a.txt", {{"yearFolderBtn", 1}, {"dateFolderBtn", 1}},
                                              "http://u:p@127.0.0.1:8080/dav/"),
                                       fake(true));
        QCOMPARE(FakeController::uploads, QStringList({"/a_1.txt"}));
        QCOMPARE(r.events,
                 QStringList({"listing", "dateFolder:", "finalName:a_1.txt",
                              "dateFolder:", "listed", "target", "start", "start", "success"}));
    }

    // Sizes beyond 32 bits: the fractions and texts stay right for a file and
    // for a folder (whose fraction counts each new file from its first bytes);
    // progress messages come every 10 ms, reports about once per second.
    void hugeSizesAndProgressRate()
    {
        for (int i = 0; i < 6; ++i)
            writeFile(src("big/%1.bin").arg(i), "stand-in");
        // A file; a folder of six files, five sent at once and the last in steps.
        for (bool asFolder : {false, true}) {
            QVariantMap p = params(asFolder ? "big" : "big/0.bin", {{"overwriteBtn", 1}},
                                   "ftp://u:p@127.0.0.1/x");
            const quint64 total = asFolder ? 6 * kHuge : kHuge;
            p.insert("origSize", qint64(total));
            FakeController::quickUploads = asFolder ? 5 : 0;
            FakeController::reported = false;
            FakeController::sent = 0;
            quint64 sentAtReport = 0;
            const TestReceiver r =
                deliver(p, fake(false), [&](const TransferReport &rep, DeliveryTransfer &) {
                    if (std::holds_alternative<tr::Progress>(rep) && !FakeController::reported) {
                        sentAtReport = FakeController::sent;
                        FakeController::reported = true;
                    }
                });
            QCOMPARE(r.events.last(), QStringLiteral("success"));
            // One report, after many messages.
            QCOMPARE(r.all<tr::Progress>().size(), 1);
            QVERIFY(sentAtReport > (asFolder ? 5 * kHuge : kHuge / 1000));
            // The folder's fraction may lag one message (a thousandth of a file).
            const double f = r.all<tr::Progress>().first().fraction;
            const double expected = double(sentAtReport) / double(total);
            QVERIFY2(qAbs(f - expected) < 1e-3, qPrintable(QString("%1 %2").arg(f).arg(expected)));
            const tr::Amounts amounts = r.all<tr::Amounts>().last();
            QCOMPARE(amounts.fullSize, QString(asFolder ? "30.00 GB" : "5.00 GB"));
            QCOMPARE(amounts.folderContents, asFolder);
        }
    }

    // Cancelled between the files of a folder, nothing of the folder stays.
    // Cancelling mid-file (from inside a report, then once more) leaves no file
    // under the final name, and nothing is reported after the notice; the upload
    // limit keeps the copy going for seconds.
    void cancel()
    {
        for (int i = 0; i < 3; ++i)
            writeFile(src("tree/%1.txt").arg(i), "t");
        const auto atItem2 = [](const TransferReport &rep, DeliveryTransfer &t) {
            if (auto *item = std::get_if<tr::CurrentItem>(&rep);
                item && item->itemInfo.startsWith("item 2 of"))
                t.cancel();
        };
        QCOMPARE(deliver(params("tree"), {}, atItem2).events.last(), QStringLiteral("cancel"));
        QCOMPARE(entries(m_dest), QStringList());

        throttle(5 << 20);
        writeFile(src("large.bin"), QByteArray(20 << 20, 'L'));
        const TestReceiver r = deliver(params("large.bin", {}, hostless()), {},
                                       [](const TransferReport &rep, DeliveryTransfer &t) {
                                           if (std::holds_alternative<tr::Progress>(rep))
                                               t.cancel();
                                       });
        QCOMPARE(r.events.mid(r.events.size() - 2), Events({"progress", "cancel"}));
        QVERIFY(r.all<tr::Progress>().last().fraction < 0.9);
        QCOMPARE(entries(m_dest), QStringList());
    }

    // Destroying a running transfer neither waits for the upload nor reports;
    // releasing it from inside its final report still lets the tag follow.
    void destroyWhileRunningOrInFinalReport()
    {
        throttle(1024 * 1024);
        writeFile(src("slow.bin"), QByteArray(20 << 20, 's')); // twenty seconds at that rate
        TestReceiver r;
        QElapsedTimer timer;
        auto t = std::make_unique<DeliveryTransfer>(&r, params("slow.bin", {}, hostless()));
        t->start();
        QTRY_VERIFY(r.events.contains("start"));
        timer.start();
        // Destroyed without serving the event loop while the worker may be
        // waiting for a report to be handled.
        t.reset();
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        const qsizetype count = r.events.size();
        QCoreApplication::sendPostedEvents();
        QCOMPARE(r.events.size(), count);
        QVERIFY(!QFileInfo::exists(dest("slow.bin")));

        if (!userXattrsWork(m_dest))
            return;
        throttle(0);
        writeFile(src("f.txt"), "f");
        TestReceiver r2;
        t = std::make_unique<DeliveryTransfer>(&r2, params("f.txt", withTag({}, "Blue")));
        r2.onReport = [&](const TransferReport &rep) {
            if (std::holds_alternative<tr::Succeeded>(rep))
                t.reset();
        };
        t->start();
        QTRY_VERIFY(!t);
        QCOMPARE(r2.events.last(), QStringLiteral("success"));
        QCOMPARE(tags(dest("f.txt")), QByteArray("Blue"));
    }
};

QTEST_GUILESS_MAIN(TestDeliveryTransfer)
#include "test_deliverytransfer.moc"
