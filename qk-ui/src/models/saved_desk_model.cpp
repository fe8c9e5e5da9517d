/*
 * Gives the base model four text fields; their order here sets the role numbers, so the first is
 * Qt::UserRole.
 */
#include "saved_desk_model.h"

#include <QString>

namespace qk::ui {

SavedDeskModel::SavedDeskModel(QObject* parent)
    : RecordListModel({{"reriId", QMetaType::fromType<QString>()},
                       {"reriIdDecimal", QMetaType::fromType<QString>()},
                       {"label", QMetaType::fromType<QString>()},
                       {"status", QMetaType::fromType<QString>()}},
                      parent) {}

}  // namespace qk::ui
