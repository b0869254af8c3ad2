#pragma once

#include "transfer/httptransfercontroller.h"

#include <optional>

namespace pv {

/// Delivers to a WebDAV collection ("http" URLs: http://user:password@host:port/path).
/// Adds the WebDAV methods PROPFIND, MKCOL, MOVE, COPY and DELETE to the HTTP
/// mechanics, and works with the common servers' differences: collection URLs
/// carry a trailing "/" where a server wants one, and a move, copy or delete
/// that a server refuses for a collection named without it is sent again with it.
///
/// Uploads go to a temporary name beside the target and are moved into place
/// when complete ("Overwrite: T" when replacing, "F" otherwise, then the first
/// free numbered name), so a failed upload never leaves a truncated file under
/// the final name; a failed upload removes its temporary file. Folders can be
/// put in place whole the same way.
///
/// Failures: an HTTP answer the operation does not take gives "Unsupported HTTP
/// response" (domain "http", code = status) with the status line and the host as
/// "HTTP error"; a listing whose body cannot be read gives "Invalid XML response"
/// or "Unsupported MIME type \"...\"" (domain "FileTransferController", -1).
class WebDAVTransferController : public HTTPTransferController {
public:
    [[nodiscard]] QString className() const override
    {
        return QStringLiteral("WebDAVTransferController");
    }
    [[nodiscard]] bool hasAtomicFolderDelivery() const override { return true; }

    /// PROPFIND with depth 1: type, size, creation and modification date of each
    /// entry, where the server gives them.
    TransferResult<RemoteListing> contentsOfDirectoryAtPath(const QString &path) override;
    /// PROPFIND with depth 0, without delegate messages: a collection is there.
    Result checkFolderAtPath(const QString &path) override;
    /// PROPFIND with depth 0, without delegate messages.
    TransferResult<bool> itemExists(const QString &path) override;
    /// MKCOL on the collection URL (trailing "/").
    Result createDirectoryAtPath(const QString &path) override;
    /// DELETE; a missing item counts as deleted.
    Result deleteFileAtPath(const QString &path) override;
    Result deleteDirectoryRecursivelyAtPath(const QString &path) override;
    /// MOVE or COPY with "Overwrite: T": replaces what is at toPath.
    Result movePath(const QString &fromPath, const QString &toPath) override;
    Result copyPath(const QString &fromPath, const QString &toPath) override;
    Result moveIntoPlace(const QString &temporaryPath, const QString &finalPath) override;

    /// Reads the body of a PROPFIND answer of the collection at selfPath (a
    /// "multistatus" document in the "DAV:" namespace, decoded by the charset of
    /// contentType): the entries except the collection itself. A null error for
    /// an empty body.
    [[nodiscard]] static TransferResult<RemoteListing>
    listingFromAnswer(const QByteArray &body, const QByteArray &contentType,
                      const QString &selfPath);

protected:
    QVariant processReadResultStream(OutputStream *dataStream, const QString &userInfo,
                                     TransferError *error) override;
    Result _uploadFileToPath(const QString &remotePath, InputStream *stream) override;

private:
    /// A quiet PROPFIND with depth 0: the status (-1 without an answer; *error
    /// then says why) and, for 207, whether the item is a collection.
    int probe(const QUrl &url, bool *isCollection, TransferError *error);
    /// A quiet MOVE or COPY between two URLs of one server: 0 or an errno value
    /// (EEXIST when not overwriting and the target exists); m_placeError says more.
    int transfer(const QByteArray &method, const QUrl &from, const QUrl &to, bool overwrite);
    /// A quiet DELETE: 0 (also when nothing was there) or an errno value.
    int remove(const QUrl &url);
    /// Renames between names in the collection at folderURL (ending in "/").
    SiblingRenames renamesIn(const QUrl &folderURL);
    /// A run of one MOVE or COPY request: start, then success or failure.
    Result moveOrCopy(const QByteArray &method, const QString &fromPath, const QString &toPath);
    /// The error of a failed placement step.
    [[nodiscard]] TransferError placementError(int err) const;

    // Set while an upload's PUT runs: the name it is to be put in place under.
    std::optional<QString> m_placeAs;
    // The URL the running upload's PUT goes to, once the probe has found it.
    QUrl m_uploadTarget;
    TransferError m_placeError;
};

/// The "https" form of WebDAVTransferController.
class SecureWebDAVTransferController : public WebDAVTransferController {
public:
    [[nodiscard]] QString urlScheme() const override { return QStringLiteral("https"); }
    [[nodiscard]] QString className() const override
    {
        return QStringLiteral("SecureWebDAVTransferController");
    }
};

} // namespace pv
