// Compiled, not run: an ES module parent's use of the client, by the package's name, so that the
// types reach `import` through the package's exports as they reach `require`.
import sysaudio, { CaptureError, Ending, start } from 'sysaudio-client';

const capture = await start({ rate: 16000 });
let received = 0;
try {
  for await (const samples of capture) {
    const first: number | undefined = samples[0];
    received += samples.length + (first === undefined ? 0 : 0);
  }
} catch (error) {
  if (!(error instanceof CaptureError)) throw error;
  const started: boolean = error.started;
  void started;
}
const ending: Ending | null = capture.ending;
const stopped: Ending = await capture.stop();
const sameClass: typeof CaptureError = sysaudio.CaptureError;
void [received, ending, stopped, sameClass];
