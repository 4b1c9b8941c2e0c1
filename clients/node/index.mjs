// sysaudio-client as an ES module: the very objects that require('sysaudio-client') gives.
//
//   import { start } from 'sysaudio-client';
//   const capture = await start({ rate: 16000 });
//   for await (const samples of capture) { ... }   // Float32Array of whole samples
import sysaudio from './index.js';

export const {
  BinaryNotFoundError,
  Capture,
  CaptureError,
  Ending,
  StartTimeoutError,
  SysaudioError,
  UnexpectedEndError,
  classifyEnding,
  findBinary,
  start,
} = sysaudio;
export default sysaudio;
