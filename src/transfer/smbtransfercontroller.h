#pragma once

#include <optional>

#include "transfer/streamtransfercontroller.h"

#include <QDateTime>

#include <memory>

namespace pv {

class SmbSession;

/// Delivers to a folder of an SMB share ("smb" URLs:
/// smb://user:password@host:port/share/sub/path) by talking to the server through
/// libsmbclient, without mounting the share. The first path component of the URL
/// is the share; a URL without one yields no controller. Operations and results
/// are those of LocalTransferController; remote paths are relative to the URL's
/// path.
///
/// The connection is made on the first operation and kept while the controller
/// lives (and made again after it was lost). When the share cannot be reached
/// (no answer, refused log-on, no such share, connection lost) the operation fails
/// with "\"<remote path>\" is not reachable", domain "FileTransferController",
/// code -1, and the reason as first user-info entry ("SMB error"; never the
/// password). Errors on items of a reachable share come in the "POSIX" domain, as
/// the local controller reports them.
///
/// Uploads are written under a temporary name in the target folder and renamed
/// into place when complete, so an aborted or failed upload never leaves a
/// truncated file under the final name; without replacesExistingItems that
/// rename never replaces anything.
///
/// Data moves in batches of 256 KiB to 4 MiB, grown while the link is fast; the
/// should-abort question is asked between chunks.
///
/// A controller is used by one thread at a time; several controllers may run at
/// once on different threads, each with its own connection. libsmbclient keeps
/// process-wide state that is not thread-safe, so every library call is made under
/// one process-wide lock: controllers take turns per call (one batch at most),
/// never while throttling sleeps.
class SMBTransferController : public StreamTransferController {
public:
    /// First user-info key of the failures that say why a share is not reachable.
    static constexpr const char *kSMBErrorKey = "SMB error";

    SMBTransferController();
    ~SMBTransferController() override;

    [[nodiscard]] QString urlScheme() const override { return QStringLiteral("smb"); }
    [[nodiscard]] bool hasAtomicFolderDelivery() const override { return true; }
    /// The modification date, and the creation date where the server keeps one.
    [[nodiscard]] bool supportsItemDates() const override { return true; }
    Result setItemDates(const QString &remotePath, const QDateTime &creationDate,
                        const QDateTime &modificationDate) override;

    /// Accepts an "smb" URL with a host and a share component.
    bool initWithBaseURL(const QUrl &url) override;

    /// The share: first component of the base URL's path.
    [[nodiscard]] const QString &sharePoint() const { return m_sharePoint; }
    /// The remaining components of the base URL's path joined with "/" (may be empty).
    [[nodiscard]] const QString &subPath() const { return m_subPath; }

    /// Lists every entry (hidden ones included) with type, size, creation date
    /// (where the server records it) and modification date.
    TransferResult<RemoteListing> contentsOfDirectoryAtPath(const QString &path) override;
    /// One stat each: the library's opendir reads the whole folder.
    Result checkFolderAtPath(const QString &path) override;
    TransferResult<bool> itemExists(const QString &path) override;
    /// Creates one folder; a missing parent fails with the server's error.
    Result createDirectoryAtPath(const QString &path) override;
    /// Removes the item (a folder with its content); succeeds when nothing exists there.
    Result deleteFileAtPath(const QString &path) override;
    /// Removes the folder with its content; succeeds when nothing exists there.
    Result deleteDirectoryRecursivelyAtPath(const QString &path) override;
    /// Removes whatever exists at toPath, then renames on the server.
    Result movePath(const QString &fromPath, const QString &toPath) override;
    /// Removes whatever exists at toPath, then copies (folders recursively).
    Result copyPath(const QString &fromPath, const QString &toPath) override;
    Result moveIntoPlace(const QString &temporaryPath, const QString &finalPath) override;

    /// The URL libsmbclient is given for remotePath: smb://host[:port]/share/...,
    /// every path component percent-encoded, no user or password.
    [[nodiscard]] QByteArray smbURLForRemotePath(const QString &remotePath) const;

protected:
    Result _uploadFileToPath(const QString &remotePath, InputStream *stream) override;
    Result _downloadFileFromPath(const QString &remotePath, OutputStream *stream) override;
    QVariant processReadResultStream(OutputStream *dataStream, const QString &userInfo,
                                     TransferError *error) override;

private:
    /// Connects on first use; on failure fills *error with the "not reachable"
    /// failure for reportPath(s).
    bool connectSession(const QString &reportPath, const QString &otherPath, TransferError *error);
    /// Start + failure message for an error, which it gives back.
    TransferError startAndFail(const TransferError &error);
    /// The error of an item of a reachable share, as the system reports it.
    [[nodiscard]] TransferError itemError(int err, const QString &remotePath);
    void noteError(int err);
    /// Why the share cannot be reached, from the errno of the failed attempt (logged).
    [[nodiscard]] QString unreachableReason(int err, bool clientFailed) const;
    /// The "not reachable" failure for one path, or for two (moves and copies).
    [[nodiscard]] TransferError notReachable(const QString &path, const QString &otherPath,
                                             const QString &why) const;
    [[nodiscard]] QByteArray serverURL() const;
    /// Tells sessions apart in the pool of idle ones: server, share and log-on.
    [[nodiscard]] QByteArray sessionKey() const;
    /// Removes the item at url whatever it is; 0 or an errno (ENOENT counts as done).
    /// With aborted, the should-abort question is asked between entries.
    int removeItem(const QByteArray &url, bool *aborted);
    /// Renames and removal on names in the folder at folderURL (ending in "/"),
    /// whose path below the base URL is folderPath (ending in "/" too).
    SiblingRenames renamesIn(const QByteArray &folderURL, const QString &folderPath);
    /// Connection, start message, source check and removal of an item in the
    /// way, shared by move and copy; a value means the operation has ended.
    std::optional<Result> prepareTarget(const QString &fromPath, const QString &toPath,
                                        QByteArray *from, QByteArray *to, bool *sameItemThere);
    int copyItem(const QByteArray &from, const QByteArray &to, bool *aborted);

    QString m_sharePoint;
    QString m_subPath;
    std::shared_ptr<SmbSession> m_session;
    /// Where the last upload stored its file, until anything else changes the
    /// share: its dates are set without asking what it is.
    QString m_uploadedFile;
};

} // namespace pv
