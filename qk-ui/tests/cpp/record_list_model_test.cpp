// The list models over window records: rows, typed fields, and what a malformed list gives.
#include <gtest/gtest.h>

#include <QJSEngine>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

#include "models/clipboard_history_model.h"

namespace qk::ui {
namespace {

QString field(const RecordListModel& m, int row, const QByteArray& name) {
  const int role = m.roleNames().key(name, -1);
  return m.data(m.index(row), role).toString();
}

TEST(RecordListModel, EachRecordIsARowWithItsFieldsAndAMissingFieldIsEmpty) {
  ClipboardHistoryModel m;
  QList<QByteArray> names = m.roleNames().values();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, QList<QByteArray>({"direction", "size"}));
  m.setRecords(QVariantList{QVariantMap{{"direction", "sent"}, {"size", "3.4 KB"}},
                            QVariantMap{{"size", 100}},  // no direction, a number for the size
                            QVariant(7)});               // not a record at all
  ASSERT_EQ(m.rowCount(), 3);
  EXPECT_EQ(m.count(), 3);
  EXPECT_EQ(field(m, 0, "direction"), "sent");
  EXPECT_EQ(field(m, 0, "size"), "3.4 KB");
  EXPECT_EQ(field(m, 1, "direction"), "");
  EXPECT_EQ(field(m, 1, "size"), "100");
  EXPECT_EQ(field(m, 2, "direction"), "");
  // A string, never an invalid value, for every row and field the model names; nothing
  // outside them.
  EXPECT_EQ(m.data(m.index(2), m.roleNames().key("size")).metaType(), QMetaType::fromType<QString>());
  EXPECT_FALSE(m.data(m.index(3), m.roleNames().key("size")).isValid());
  EXPECT_FALSE(m.data(m.index(0), Qt::DisplayRole).isValid());
}

TEST(RecordListModel, AnythingButAListIsNoRowsAndEachSetReplacesTheRows) {
  ClipboardHistoryModel m;
  int resets = 0;
  QObject::connect(&m, &QAbstractItemModel::modelReset, [&] { ++resets; });
  m.setRecords(QVariantList{QVariantMap{{"direction", "sent"}}});
  EXPECT_EQ(m.rowCount(), 1);
  for (const QVariant& v : {QVariant(), QVariant::fromValue(nullptr), QVariant(QStringLiteral("x")),
                            QVariant(QVariantMap{{"direction", "sent"}})}) {
    m.setRecords(v);
    EXPECT_EQ(m.rowCount(), 0) << v.typeName();
  }
  EXPECT_EQ(resets, 5);
  // A JavaScript array, as QML hands it over.
  QJSEngine engine;
  m.setRecords(QVariant::fromValue(engine.evaluate(R"([{direction: "received", size: "1 B"}, {}])")));
  ASSERT_EQ(m.rowCount(), 2);
  EXPECT_EQ(field(m, 0, "direction"), "received");
  EXPECT_EQ(field(m, 1, "size"), "");
}

}  // namespace
}  // namespace qk::ui
