#pragma once

#include "transfer/httptransfercontroller.h"
#include "transfer/s3endpoint.h"
#include "transfer/s3response.h"

namespace pv {

/// Objects in a bucket of a storage service with the S3 interface: Amazon S3
/// and Google Storage (the subclasses below differ only in their endpoint).
///
/// The base URL names the bucket as the first label of the host
/// (https://KEY:SECRET@bucket.SERVICEHOST, no path) or the bare service host,
/// whose paths then start with the bucket; user and password are the access key
/// and the secret. Every request is signed with signature version 2; a server
/// that refuses it and asks for version 4 gets the request again signed with
/// version 4 (once), and so does every later request of this controller.
///
/// The service keeps objects under keys, not files in folders: there are no
/// folders or date folders, an upload replaces an object of the same key at
/// once and whole (so no temporary names are needed), and a listing gives every
/// object of the bucket under its full key.
class StorageServiceTransferController : public HTTPTransferController {
public:
    /// Accepts a URL of the provider (see s3::Provider::acceptsBaseURL).
    bool initWithBaseURL(const QUrl &url) override;

    [[nodiscard]] bool hasFolders() const override { return false; }
    [[nodiscard]] bool hasUploadDataStream() const override { return true; }

    /// The provider's endpoint, read from the settings when the controller is made.
    [[nodiscard]] const s3::Provider &provider() const { return m_provider; }
    /// True once the controller signs with version 4.
    [[nodiscard]] bool signsWithVersion4() const { return m_useV4; }
    /// Keys asked per listing page; 0 (the default) leaves it to the service.
    void setListingPageSize(quint64 keys) { m_pageSize = keys; }

    /// The request URL of a remote path (a key; "?" is part of it): the
    /// bucket's host and the key encoded as the providers sign it.
    [[nodiscard]] QUrl absoluteURLForRemotePath(const QString &remotePath) const override;

    /// One page of the listing of path ("/" for the bucket, or for the account's
    /// buckets with the bare service host), from the key after marker.
    TransferResult<s3::BucketPage> bucketKeysForPath(const QString &path, const QString &prefix,
                                                     const QString &marker,
                                                     const QString &delimiter, quint64 maxKeys);
    /// Every object under path ("/": the whole bucket) by full key, page by page.
    TransferResult<RemoteListing> contentsOfDirectoryAtPath(const QString &path) override;
    /// The bucket answers for its location (or, when that is not allowed, a
    /// listing of path answers; so does the account's); no messages.
    Result checkFolderAtPath(const QString &path) override;
    /// Whether an object of that key exists (HEAD); no messages.
    TransferResult<bool> itemExists(const QString &path) override;
    /// An empty object under path.
    Result createDirectoryAtPath(const QString &path) override;
    Result deleteFileAtPath(const QString &path) override;
    Result deleteDirectoryAtPath(const QString &path) override;
    /// Copies an object on the server ("x-amz-copy-source"). A fromPath without
    /// a leading "/" is a key of this bucket; with one, "/bucket/key".
    Result copyPath(const QString &fromPath, const QString &toPath) override;

protected:
    /// The provider as the settings name it now.
    [[nodiscard]] virtual s3::Provider currentProvider() const = 0;

    bool willSendRequest(HTTPRequest &request, TransferError *error) override;
    QVariant processReadResultStream(OutputStream *dataStream, const QString &userInfo,
                                     TransferError *error) override;
    Result _uploadFileToPath(const QString &remotePath, InputStream *stream) override;
    Result _downloadFileFromPath(const QString &remotePath, OutputStream *stream) override;

private:
    /// A request for path with a query that is already encoded.
    [[nodiscard]] HTTPRequest requestFor(const QByteArray &method, const QString &path,
                                         const QString &query = QString()) const;
    /// The answer's result by the request kind (userInfo), or the provider's error.
    QVariant interpret(OutputStream *dataStream, const QString &userInfo,
                       const s3::ParsedBody &parsed, TransferError *error);
    /// Sends request without delegate messages and interprets the answer.
    QVariant exchange(HTTPRequest request, const QString &userInfo, TransferError *error);
    /// The operation's run: request with the answer collected in memory.
    Result runOperation(HTTPRequest request, const QString &userInfo);
    /// The bucket the base URL's host names (empty for the bare service host).
    [[nodiscard]] QString bucketOfHost() const;

    s3::Provider m_provider;
    quint64 m_pageSize = 0;
    bool m_useV4 = false;
    QString m_region;
    // The request as it was before signing, to send it again signed with version 4.
    HTTPRequest m_unsignedRequest;
    bool m_retrying = false;
    bool m_uploading = false;
    bool m_downloading = false;
    // The request under way streams a body that cannot be had again.
    bool m_streaming = false;
};

/// Amazon S3 over "http".
class AmazonS3TransferController : public StorageServiceTransferController {
public:
    [[nodiscard]] QString className() const override
    {
        return QStringLiteral("AmazonS3TransferController");
    }

protected:
    [[nodiscard]] s3::Provider currentProvider() const override { return s3::Provider::amazonS3(); }
};

/// Amazon S3 over "https".
class SecureAmazonS3TransferController final : public AmazonS3TransferController {
public:
    [[nodiscard]] QString urlScheme() const override { return QStringLiteral("https"); }
    [[nodiscard]] QString className() const override
    {
        return QStringLiteral("SecureAmazonS3TransferController");
    }
};

/// Google Storage (its S3 interface) over "http".
class GoogleStorageTransferController : public StorageServiceTransferController {
public:
    [[nodiscard]] QString className() const override
    {
        return QStringLiteral("GoogleStorageTransferController");
    }

protected:
    [[nodiscard]] s3::Provider currentProvider() const override
    {
        return s3::Provider::googleStorage();
    }
};

/// Google Storage over "https".
class SecureGoogleStorageTransferController final : public GoogleStorageTransferController {
public:
    [[nodiscard]] QString urlScheme() const override { return QStringLiteral("https"); }
    [[nodiscard]] QString className() const override
    {
        return QStringLiteral("SecureGoogleStorageTransferController");
    }
};

} // namespace pv
