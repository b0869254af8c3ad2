#pragma once

#include "transfer/filetransfercontroller.h"

#include <memory>

namespace pv {

class SftpConnection;

/// Delivers to a folder of an SSH server through its SFTP subsystem ("ssh" URLs:
/// ssh://user:password@host:port/absolute/path), on libssh2 in blocking mode.
/// A URL without a user or a password yields no controller. The host is
/// reached on its first IPv4 address, port 22 unless the URL names one, within
/// timeOut() (30 s without one). Log-on is by password only.
///
/// Host keys are trusted on first use: the first connection to a host and port
/// records the key the server presents in "known_hosts" of the application
/// folder (OpenSSH's format, so the user can inspect or edit it); a later
/// connection that presents another key fails before anything is sent, naming
/// the host and both fingerprints.
///
/// The connection (socket, SSH session, SFTP channel) is made by the first
/// operation and kept for the controller's life; one that broke (time-out,
/// lost socket) is made again by the next operation. Connections of ended
/// controllers are kept idle for a while and taken by the next controller for
/// the same server and log-on, so a burst of deliveries logs on once.
///
/// When the server cannot be reached or refuses the log-on, an operation fails
/// with "\"<base URL without user and password>\" is not reachable", domain
/// "FileTransferController", code -1, and the reason as first user-info entry
/// ("SSH error"; never the password). Failures on items come in the "libssh2"
/// domain: the code is the library's last error, the description names the
/// item and the reason, "NSLocalizedDescription" holds the library's message
/// and "SFTPLastError" the SFTP status when the server sent one.
///
/// Uploads are written under a temporary name (mode 0755) in the target folder
/// and renamed into place when complete, replacing an existing item or, without
/// replacesExistingItems, taking the first free numbered name. Data moves in
/// 32 KiB reads from the caller's stream; several writes are kept in flight
/// so a link with a long round trip stays busy; progress is reported as the
/// server acknowledges them.
class SFTPTransferController final : public FileTransferController {
public:
    /// User-info key of the reason a server cannot be reached.
    static constexpr const char *kSSHErrorKey = "SSH error";
    /// User-info key of the SFTP status of a failed request.
    static constexpr const char *kSFTPLastErrorKey = "SFTPLastError";

    SFTPTransferController();
    ~SFTPTransferController() override;

    [[nodiscard]] QString urlScheme() const override { return QStringLiteral("ssh"); }
    [[nodiscard]] bool hasAtomicFolderDelivery() const override { return true; }

    /// Accepts an "ssh" URL with a host, a user and a password.
    bool initWithBaseURL(const QUrl &url) override;

    /// Lists a folder with type, size and modification date; symbolic links
    /// and entries without permissions are left out.
    TransferResult<RemoteListing> contentsOfDirectoryAtPath(const QString &path) override;
    /// One stat, without messages.
    Result checkFolderAtPath(const QString &path) override;
    /// One lstat, without messages.
    TransferResult<bool> itemExists(const QString &path) override;
    /// Creates one folder (mode 0755); an existing one is a failure.
    Result createDirectoryAtPath(const QString &path) override;
    /// Removes a file (or link); nothing there is a success.
    Result deleteFileAtPath(const QString &path) override;
    /// Removes an empty folder; nothing there is a success.
    Result deleteDirectoryAtPath(const QString &path) override;
    /// Removes a folder with its content; nothing there is a success.
    Result deleteDirectoryRecursivelyAtPath(const QString &path) override;
    /// Renames, replacing a file or folder at toPath.
    Result movePath(const QString &fromPath, const QString &toPath) override;
    Result moveIntoPlace(const QString &temporaryPath, const QString &finalPath) override;

    /// The file the host keys are recorded in.
    [[nodiscard]] static QString knownHostsPath();
    /// "SHA256:" and the unpadded base64 of the key blob's SHA-256, as OpenSSH
    /// shows fingerprints.
    [[nodiscard]] static QString fingerprint(const QByteArray &keyBlob);

protected:
    Result _uploadFileToPath(const QString &remotePath, InputStream *stream) override;
    Result _downloadFileFromPath(const QString &remotePath, OutputStream *stream) override;

private:
    /// deleteFileAtPath and deleteDirectoryAtPath: one lstat, then remove unless nothing is there.
    Result deleteItem(const QString &path, bool folder);
    /// Makes sure a connection is ready (time-outs set to timeOut()). On
    /// failure fills *error with the "not reachable" failure.
    bool reconnect(TransferError *error);
    void disconnect();
    /// How long a connection attempt or a request may take: timeOut(), or 30 s
    /// without one. Data transfers apply timeOut() as an idle time-out instead.
    [[nodiscard]] double requestTimeout() const;
    /// Common frame: start message, then connection; false after sending the failure.
    bool begin(TransferError *error);
    /// The error of the library's last failure on remotePath.
    TransferError libssh2Error(const QString &remotePath);
    /// Renames and removal of items in the folder at folderPath (absolute);
    /// a name that starts with "/" is taken as an absolute path.
    SiblingRenames renamesIn(const QString &folderPath);
    /// Removes the item at an absolute path whatever it is; 0 or an errno
    /// (nothing there counts as done).
    int removeItem(const QByteArray &path);
    /// The errno that best says why the last request failed.
    int lastErrno();
    [[nodiscard]] QString displayPath(const QString &absolutePath) const;
    [[nodiscard]] QByteArray poolKey() const;

    std::unique_ptr<SftpConnection> m_conn;
    // The operation under way took a pooled connection, whose probe found the
    // base folder to be a folder: looking at it again needs no request.
    bool m_baseIsFolder = false;
};

} // namespace pv
