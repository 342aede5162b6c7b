// The floor of bench/startup/run: what a window like the program's costs to show at the least,
// in a process that loads the program's libraries (linked to the same libraries, each one
// loaded): a sidebar of text buttons and a table of text, at the program's size (watched
// through startup_watch, preloaded).

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMainWindow>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QMainWindow window;
    auto *central = new QWidget(&window);
    auto *layout = new QHBoxLayout(central);
    auto *sidebar = new QVBoxLayout();
    for (const char *text : {"Start", "Email Profiles", "Workflows", "Mail Templates", "Address Books", "History",
                             "Settings", "About"})
        sidebar->addWidget(new QPushButton(QString::fromLatin1(text), central));
    sidebar->addStretch(1);
    layout->addLayout(sidebar);
    auto *table = new QTableWidget(10, 6, central);
    table->setHorizontalHeaderLabels({"Timestamp", "Source", "Type", "Status", "Workflow", "Summary"});
    for (int row = 0; row < table->rowCount(); ++row)
        for (int column = 0; column < table->columnCount(); ++column)
            table->setItem(row, column, new QTableWidgetItem(QStringLiteral("Row %1, column %2").arg(row).arg(column)));
    table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(table, 1);
    window.setCentralWidget(central);
    window.resize(1380, 920);
    window.show();
    return app.exec();
}
