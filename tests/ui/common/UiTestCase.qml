import QtQuick
import QtTest

// The window's QML tests wait for a state, never for a time. `Patience` is the suite's budget of a
// wait (support/wait.hpp), set by each test program: far above what a loaded machine needs, so a
// test that passes never waits it out.
TestCase {
    // Until the window of `item` has drawn a frame with what changed before: every layout
    // polished, every delegate placed. A check that something stayed as it was comes after it.
    function settled(item) {
        const win = item.Window.window
        let drawn = false
        const mark = () => { drawn = true }
        // Connected before the frame is asked for: a frame drawn at once is not missed.
        win.frameSwapped.connect(mark)
        win.update()
        tryVerify(() => drawn, Patience, "no frame was drawn")
        win.frameSwapped.disconnect(mark)
    }
}
