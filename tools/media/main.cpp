/*
 * Dispatches the first argument to the encode or decode subcommand inside a QCoreApplication,
 * whose event loop encode runs.
 */
#include "tools/media/DecodeCommand.h"
#include "tools/media/EncodeCommand.h"
#include "tools/media/MediaToolUsage.h"

#include <QCoreApplication>
#include <QStringList>
#include <functional>
#include <map>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    // Drops the program name so the first remaining entry is the subcommand.
    arguments.removeFirst();
    if (arguments.isEmpty()) {
        return quor::printMediaToolUsage({});
    }
    // Each subcommand lives in its own file and takes the arguments after its name.
    const std::map<QString, std::function<int(const QStringList&)>> commands = {
        {QStringLiteral("encode"), quor::runEncodeCommand},
        {QStringLiteral("decode"), quor::runDecodeCommand},
    };
    // takeFirst removes the name, so each command sees only its own options; an unknown name
    // prints the usage and returns 2.
    const QString name = arguments.takeFirst();
    const auto command = commands.find(name);
    if (command == commands.end()) {
        return quor::printMediaToolUsage(QStringLiteral("unknown command \"%1\"").arg(name));
    }
    return command->second(arguments);
}
