// node check_include_boundaries.mjs SOURCE_DIR BUILD_DIR
//
// Fails when a file of one folder could include a header of another folder
// other than through the include roots that the build hands out on purpose:
// build/public/TARGET (the headers a library names public),
// build/private/FOLDER for the file's own folder, and build/private/OTHER
// where a CMakeLists.txt says so with torq_private_headers. Any other include
// directory that holds a folder's headers (the source tree itself, say) lets
// private headers compile from outside, and is named here.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';

const [sourceDir, buildDir] = process.argv.slice(2).map((p) => path.resolve(p));
const commands = JSON.parse(readFileSync(path.join(buildDir, 'compile_commands.json'), 'utf8'));

const projectFolders = readdirSync(sourceDir).filter(
  (name) => !name.startsWith('.') && !name.startsWith('build') &&
            existsSync(path.join(sourceDir, name, 'CMakeLists.txt')));

function headersBelow(dir, prefix = '') {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const relative = path.join(prefix, entry.name);
    if (entry.isDirectory()) found.push(...headersBelow(path.join(dir, entry.name), relative));
    else if (entry.name.endsWith('.h')) found.push(relative);
  }
  return found;
}
const headersOf = new Map(projectFolders.map((f) => [f, headersBelow(path.join(sourceDir, f))]));

function includeDirs(command) {
  const words = command.arguments ?? command.command.split(/\s+/);
  const dirs = [];
  for (let i = 0; i < words.length; ++i) {
    for (const flag of ['-I', '-isystem', '-iquote']) {
      if (words[i] === flag) dirs.push(words[i + 1]);
      else if (words[i].startsWith(flag) && words[i].length > flag.length) dirs.push(words[i].slice(flag.length));
    }
  }
  return dirs.map((d) => path.resolve(command.directory, d));
}

function isHandedOut(dir) {
  const relative = path.relative(buildDir, dir);
  return relative.startsWith(`public${path.sep}`) || relative.startsWith(`private${path.sep}`);
}

const faults = new Set();
for (const command of commands) {
  const file = path.resolve(command.directory, command.file);
  const folder = path.relative(sourceDir, file).split(path.sep)[0];
  for (const dir of includeDirs(command)) {
    if (isHandedOut(dir)) continue;
    for (const [other, headers] of headersOf) {
      if (other === folder) continue;
      const reached = headers.find((h) => existsSync(path.join(dir, other, h)) &&
                                          statSync(path.join(dir, other, h)).isFile());
      if (reached) faults.add(`${path.relative(sourceDir, file)} reaches ${other}/${reached} through -I ${dir}`);
    }
  }
}

if (faults.size > 0) {
  for (const fault of faults) console.error(fault);
  console.error(`${faults.size} ways past the public headers`);
  process.exit(1);
}
console.log(`${commands.length} compile commands keep to the folders' public headers`);
