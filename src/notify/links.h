#pragma once

#include <QString>
#include <QVariantMap>

namespace pv {

/// What the links and the tokens know of the delivery in processing. The
/// application controller fills it from its pipeline state.
struct DeliveryContext {
    /// The destination record of the entry (`defaultBackup`).
    QVariantMap destination;
    /// The item's name as delivered.
    QString finalName;
    /// The folder a local-disk delivery copied the item into.
    QString finalLocalFolder;
    /// The date sub-folders of the delivery ("2026/12/06"), or empty.
    QString dateFolderPath;
    /// The escaped transfer URL ("scheme://user:password@host:port/path").
    QString ftpURLEsc;
    /// The delivery goes through a transfer (a remote destination).
    bool ftpFlag = false;
    /// The destination only attaches the item to the e-mail.
    bool attachOnly = false;
};

/// The destination type the links act on: `QFDestType`, or when absent
/// "FTP Server" for a transfer and "Local Disk" otherwise.
[[nodiscard]] QString linkDestType(const DeliveryContext &ctx);

/// The download link of the delivered item; empty for destination types
/// without one (and for an FTP web address that is not set). May carry the
/// transfer's user name and password, as the recipients need them. Pure.
[[nodiscard]] QString composeDownloadURL(const DeliveryContext &ctx);
/// The link to the folder that received the item; empty when there is none.
[[nodiscard]] QString composeFolderURL(const DeliveryContext &ctx);
/// The file URL of the item delivered to a local disk.
[[nodiscard]] QString composeLocalURL(const DeliveryContext &ctx);
/// The keys the delivery transfer adds to the queue entry when it starts:
/// `downloadURLForUser` with the download link (empty when there is none).
[[nodiscard]] QVariantMap setDownloadURLInItemDict(const DeliveryContext &ctx);

} // namespace pv
