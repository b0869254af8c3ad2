#pragma once

#include "transfer/filetransfercontroller.h"

#include <QStringConverter>
#include <QStringList>

#include <memory>

typedef void CURL;
struct curl_slist;

namespace pv {

/// Delivers to an FTP server ("ftp" URLs: ftp://user:password@host:port/path)
/// through libcurl's easy interface. A path that starts with "%2F" (or "//")
/// is absolute on the server; otherwise it is relative to the folder the
/// server puts the user in after the log-on.
///
/// Every operation is one blocking transfer on the controller's one handle,
/// on the calling thread; the handle is reset before each. The connection (and
/// its log-on) is kept between the operations of a controller unless
/// keepConnectionAlive is turned off; when the controller goes it is kept for
/// 30 s more (four at most) and taken over by the next controller for the
/// same server and log-on.
/// IPv4 only; passive mode with PASV (EPSV off).
///
/// Failures come in the "curl" domain with the library's result code: the
/// description is the library's error text (with the server named when the
/// text does not name it), the user information holds the server's last
/// status code ("kCFFTPStatusCodeKey", first, when the server refused
/// something), the description ("NSLocalizedDescription") and the
/// conversation with the server ("Last Server Message": the commands and
/// replies, the password masked).
///
/// Uploads are written under a temporary name in the target folder and renamed
/// into place (RNFR/RNTO) when complete; a failed or abandoned upload removes
/// its temporary file. Without replacesExistingItems the rename is preceded by
/// a look at the final name and numbers the item when it is taken (FTP has no
/// rename that refuses to replace, so an item that appears between the look
/// and the rename is replaced).
class FTPTransferController : public FileTransferController {
public:
    /// User-info key of the server conversation of a failed operation.
    static constexpr const char *kLastServerMessageKey = "Last Server Message";
    /// Most transcript entries kept per operation (the oldest go first).
    static constexpr qsizetype kMaxTranscript = 200;

    FTPTransferController();
    ~FTPTransferController() override;

    [[nodiscard]] QString urlScheme() const override { return QStringLiteral("ftp"); }
    /// Accepts an "ftp" URL with a host; creates the transfer handle.
    bool initWithBaseURL(const QUrl &url) override;
    [[nodiscard]] bool hasAtomicFolderDelivery() const override { return true; }

    /// Whether the connection outlives an operation (on by default: a delivery
    /// runs several operations and each would otherwise log on again).
    [[nodiscard]] bool keepConnectionAlive() const { return m_keepAlive; }
    void setKeepConnectionAlive(bool on) { m_keepAlive = on; }
    /// Encoding of names in commands, URLs and listings (UTF-8 by default).
    [[nodiscard]] QStringConverter::Encoding stringEncoding() const { return m_encoding; }
    void setStringEncoding(QStringConverter::Encoding encoding) { m_encoding = encoding; }
    /// The conversation of the last operation (text and header lines only).
    [[nodiscard]] const QStringList &transcript() const { return m_transcript; }

    /// Lists a folder with LIST; Unix and DOS-style lines are understood.
    TransferResult<RemoteListing> contentsOfDirectoryAtPath(const QString &path) override;
    /// Changes into the folder; no messages.
    Result checkFolderAtPath(const QString &path) override;
    /// Asks for the size of the name, then tries to change into it; no messages.
    TransferResult<bool> itemExists(const QString &path) override;
    /// Creates the folder and any missing parents; an existing folder succeeds.
    Result createDirectoryAtPath(const QString &path) override;
    /// DELE from the base folder.
    Result deleteFileAtPath(const QString &path) override;
    /// RMD from the base folder (the folder must be empty).
    Result deleteDirectoryAtPath(const QString &path) override;
    /// Removes the folder with its content (hidden entries included); a
    /// missing folder succeeds.
    Result deleteDirectoryRecursivelyAtPath(const QString &path) override;
    /// RNFR/RNTO from the base folder.
    Result movePath(const QString &fromPath, const QString &toPath) override;
    Result moveIntoPlace(const QString &temporaryPath, const QString &finalPath) override;

    /// The URL handed to the library for remotePath: every path component
    /// percent-encoded in the string encoding, a trailing "/" for a folder, no
    /// user or password (they go to the library separately).
    [[nodiscard]] QByteArray libraryURLForRemotePath(const QString &remotePath,
                                                     bool directory) const;

protected:
    Result _uploadFileToPath(const QString &remotePath, InputStream *stream) override;
    Result _downloadFileFromPath(const QString &remotePath, OutputStream *stream) override;

    /// Fresh options for the next operation; subclasses add theirs after
    /// calling this.
    virtual void resetHandle();
    /// Scheme and authority of the library URL ("ftp://host:port").
    [[nodiscard]] virtual QByteArray libraryURLPrefix() const;
    [[nodiscard]] CURL *handle() const { return m_handle; }

private:
    // The library's callbacks (defined with the library's types in the source).
    struct Callbacks;
    friend struct Callbacks;

    /// Tells kept connections apart: class, server and log-on (as a digest).
    [[nodiscard]] QByteArray poolKey() const;
    /// Runs the prepared transfer; the library's result code.
    int perform();
    /// The "curl" failure of code, from the error buffer and the transcript.
    [[nodiscard]] TransferError libraryError(int code) const;
    /// A name that must not reach a command (line breaks would start another).
    [[nodiscard]] static bool isUnsafeName(const QString &path);
    [[nodiscard]] QByteArray encoded(const QString &text) const;
    /// Runs commands from the base folder (or creates url's missing folders
    /// when commands is empty); 0 or the library's result code.
    int runCommands(const QByteArray &url, const QStringList &commands);
    /// A command operation with its messages.
    Result commandOperation(const QString &path, const QString &otherPath,
                            const QStringList &commands);
    /// Whether path exists, from the base folder: 1 yes, 0 no, -1 unknown (error set).
    int probe(const QString &path, TransferError *error);
    /// Removes what is at path whatever it is; 0 or a library code (missing is done).
    int removeTree(const QString &path, int depth);
    /// Best effort removal of a partial upload, logged when it stays.
    void removeQuietly(const QString &path);
    SiblingRenames renamesIn(const QString &folder);

    CURL *m_handle = nullptr;
    QByteArray m_poolKey;
    QStringConverter::Encoding m_encoding = QStringConverter::Utf8;
    bool m_keepAlive = true;
    QStringList m_transcript;
    char m_errorBuffer[256] = {};
    TransferError m_renameError;
    // The server's last status code in this operation, and whether the
    // library is saying goodbye (whose answer is not the one that counts).
    int m_lastStatus = 0;
    bool m_quitting = false;
};

/// FTP with TLS required on the control and data connections ("ftps" URLs):
/// implicit TLS on port 990, explicit (AUTH TLS on the plain port) otherwise; a
/// server that refuses TLS fails the operation. Server certificates are not
/// verified unless the destination asks for it (QFVerifyCertificates), which
/// then uses the system's trust store and fails with the reason a certificate
/// is refused.
class FTPSTransferController : public FTPTransferController {
public:
    /// Destination key: verify server certificates (absent = no).
    static constexpr const char *kQFVerifyCertificates = "QFVerifyCertificates";

    [[nodiscard]] QString urlScheme() const override { return QStringLiteral("ftps"); }
    void applyDestinationSettings(const QVariantMap &destination) override;
    [[nodiscard]] bool verifiesCertificates() const { return m_verify; }
    void setVerifiesCertificates(bool on) { m_verify = on; }

protected:
    void resetHandle() override;
    [[nodiscard]] QByteArray libraryURLPrefix() const override;

private:
    bool m_verify = false;
};

} // namespace pv
