# Sourced by the tools that write files. Tools never write into the checkout except its ignored
# build folders (build/, build-*/).
#
#   allowed_output_path CHECKOUT PATH   prints PATH made absolute with its links resolved, or
#                                       fails with a message when it lies in the checkout outside
#                                       a build folder

allowed_output_path() {
    local checkout path
    checkout=$(realpath -- "$1")
    path=$(realpath -m -- "$2")
    case "$path/" in
        "$checkout"/build/?*|"$checkout"/build-*/?*) ;;
        "$checkout"/*)
            echo "$(basename "$0"): $2: tools write into the checkout only below its build folder (build/ or build-*/)" >&2
            return 1 ;;
    esac
    printf '%s\n' "$path"
}
