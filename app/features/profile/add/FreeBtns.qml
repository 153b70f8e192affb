import QtQuick
import QtQuick.Controls
import QuarnVPN.Localization
import QuarnVPN.AddProfile

// The free profiles of the user's region as a grid of cards, fetched again each time it is shown.
Item {
    id: grid
    objectName: "freeBtns"
    readonly property var model: AddProfileServices.freeProfiles
    readonly property string status: model ? model.status : "error"

    Component.onCompleted: if (model) model.load()

    BusyIndicator {
        anchors.centerIn: parent
        visible: grid.status === "loading"
        running: visible
    }
    Label {
        objectName: "freeMessage"
        anchors.centerIn: parent
        width: parent.width - 32
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: grid.status === "error" || (grid.status === "data" && grid.model.count === 0)
        text: grid.status === "error" ? Tr.lookup("pages.profiles.failedToLoad")
                                      : (grid.model ? grid.model.emptyText : "")
        textFormat: Text.PlainText
    }
    GridView {
        id: view
        objectName: "freeGrid"
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 16
        visible: grid.status === "data" && grid.model.count > 0
        model: grid.model
        clip: true
        readonly property int columns: grid.model ? grid.model.columns(Window.width) : 1
        cellWidth: width / columns
        cellHeight: 80
        delegate: Item {
            width: view.cellWidth
            height: view.cellHeight
            FreeBtn {
                objectName: "freeBtn" + index
                anchors.fill: parent
                anchors.rightMargin: 8
                anchors.bottomMargin: 8
                title: model.title
                tags: model.tags
                hasFeatures: model.hasFeatures
                warp: model.warp
                fragment: model.fragment
                onTapped: grid.model.choose(index)
            }
        }
    }
}
