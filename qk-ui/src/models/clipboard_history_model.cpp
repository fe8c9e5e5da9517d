/*
 * Gives the base model two text fields, direction and size, in role order.
 */
#include "clipboard_history_model.h"

#include <QString>

namespace qk::ui {

ClipboardHistoryModel::ClipboardHistoryModel(QObject* parent)
    : RecordListModel({{"direction", QMetaType::fromType<QString>()}, {"size", QMetaType::fromType<QString>()}},
                      parent) {}

}  // namespace qk::ui
